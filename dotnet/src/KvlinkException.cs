using System;

namespace Kvlink
{
    /// <summary>An operation of the kvlink library failed.</summary>
    /// <remarks>
    /// <see cref="Operation"/> names the library's operation ("Open", "Connect", "SendTyped",
    /// "Start", ...) and <see cref="Result"/> holds the signed 32-bit result code it returned
    /// (<see cref="E_FAIL"/>, 0x80004005).
    /// </remarks>
    [Serializable]
    public class KvlinkException : Exception
    {
        /// <summary>The library's success code.</summary>
        public const int S_OK = Native.S_OK;

        /// <summary>The library's failure code, 0x80004005 as a signed 32-bit value.</summary>
        public const int E_FAIL = Native.E_FAIL;

        public KvlinkException(string operation, int result)
            : this(operation, result, DefaultMessage(operation, result), null)
        {
        }

        public KvlinkException(string operation, int result, string message, Exception inner)
            : base(message, inner)
        {
            Operation = operation;
            Result = result;
        }

        protected KvlinkException(System.Runtime.Serialization.SerializationInfo info,
                                  System.Runtime.Serialization.StreamingContext context)
            : base(info, context)
        {
            Operation = info.GetString("Operation");
            Result = info.GetInt32("Result");
        }

        /// <summary>The library operation that failed, by its name in kvlink.h.</summary>
        public string Operation { get; }

        /// <summary>The result code it returned: negative, E_FAIL (0x80004005).</summary>
        public int Result { get; }

        public override void GetObjectData(System.Runtime.Serialization.SerializationInfo info,
                                           System.Runtime.Serialization.StreamingContext context)
        {
            base.GetObjectData(info, context);
            info.AddValue("Operation", Operation);
            info.AddValue("Result", Result);
        }

        private static string DefaultMessage(string operation, int result)
        {
            return string.Format(
                "kvlink {0} failed (result 0x{1:X8}); set KVLINK_TRACE=stderr for the reason",
                operation, result);
        }
    }
}
