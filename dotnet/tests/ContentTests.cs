using System;
using System.Collections.Generic;
using NUnit.Framework;

namespace Kvlink.Tests
{
    [TestFixture]
    public class ContentTests
    {
        private static IEnumerable<TestCaseData> Replacements()
        {
            yield return new TestCaseData(Bytes("hello"), Bytes("hi")).SetName("a shorter copy replaces the first whole");
            yield return new TestCaseData(new byte[0], Bytes("x")).SetName("from empty");
            yield return new TestCaseData(Bytes("abc"), new byte[0]).SetName("to empty");
            yield return new TestCaseData(Loopback.Pattern(1 << 20), Bytes("tail")).SetName("from a mebibyte");
        }

        [TestCaseSource("Replacements")]
        public void HoldsTheLastCopy(byte[] first, byte[] second)
        {
            Content content = new Content(first);
            Assert.That(content.Get(), Is.EqualTo(first));
            Assert.That(content.Length, Is.EqualTo(first.Length));
            content.Set(second);
            Assert.That(content.Get(), Is.EqualTo(second));
            Assert.That(content.Length, Is.EqualTo(second.Length));
        }

        [Test]
        public void CopyIsPrivateAndSlicesWork()
        {
            byte[] source = Bytes("original");
            Content content = new Content(source);
            Bytes("changed!").CopyTo(source, 0);
            Assert.That(content.Get(), Is.EqualTo(Bytes("original")));
            byte[] got = content.Get();
            got[0] = (byte)'X';
            Assert.That(content.Get(), Is.EqualTo(Bytes("original")));
            content.Set(Bytes("0123456789"), 2, 3);
            Assert.That(content.Get(), Is.EqualTo(Bytes("234")));
            Assert.That(new Content().Get(), Is.Empty);
        }

        [Test]
        public void EachObjectIsDistinct()
        {
            Content first = new Content(Bytes("one"));
            Content second = new Content(Bytes("two"));
            Assert.That(first.ToString(), Is.Not.EqualTo(second.ToString()));
            Assert.That(first.Get(), Is.EqualTo(Bytes("one")));
            Assert.That(second.Get(), Is.EqualTo(Bytes("two")));
        }

        private static IEnumerable<TestCaseData> BadRanges()
        {
            yield return new TestCaseData(null, 0, 0, typeof(ArgumentNullException));
            yield return new TestCaseData(new byte[4], -1, 1, typeof(ArgumentOutOfRangeException));
            yield return new TestCaseData(new byte[4], 5, 0, typeof(ArgumentOutOfRangeException));
            yield return new TestCaseData(new byte[4], 2, 3, typeof(ArgumentOutOfRangeException));
            yield return new TestCaseData(new byte[4], 0, -1, typeof(ArgumentOutOfRangeException));
        }

        [TestCaseSource("BadRanges")]
        public void RangesOutsideTheArrayAreRefusedAndChangeNothing(byte[] data, int offset, int count,
                                                                   Type expected)
        {
            Content content = new Content(Bytes("kept"));
            Assert.Throws(expected, () => content.Set(data, offset, count));
            Assert.That(content.Get(), Is.EqualTo(Bytes("kept")));
        }

        internal static byte[] Bytes(string text)
        {
            return System.Text.Encoding.ASCII.GetBytes(text);
        }
    }
}
