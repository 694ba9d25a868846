-- kvlink: a Wireshark dissector for kvlink's two wire formats over TCP.
--
--   typed: magic u16 = 5 | frame_length i32 = N + 10 | type u8 | payload_length i32 = N |
--          payload N bytes | terminator 0x24
--   plain: magic u16 = 5 | payload_length u32 = N | payload N bytes | terminator 0x24
--
-- Every integer is big-endian. Frames are reassembled across TCP segments; a heuristic finds
-- both formats on any port, and "Decode As" (tcp.port) names a port outright. Malformed frames
-- are judged by the rules of kvlink's own servers and marked with expert info.
--
-- Install: copy this file to ~/.local/lib/wireshark/plugins/, or run
--   tshark -X lua_script:kvlink.lua -r capture.pcap
-- A port that Wireshark gives to another dissector (5000: GSM over IP) wins over the heuristic;
-- decode it outright with -d tcp.port==5000,kvlink. docs/wireshark.md has a whole session.

local kvlink = Proto("kvlink", "kvlink messaging")

local MAGIC = 5
local TERMINATOR = 0x24
local TYPED_HEADER = 11 -- magic through payload_length
local TYPED_LENGTH_BIAS = 10 -- frame_length counts all but magic: N + 10
local PLAIN_HEADER = 6 -- magic and payload_length
local PLAIN_OVERHEAD = 7 -- header and terminator
-- Each server holds the unconsumed stream in a buffer of this size; a longer frame never fits.
local SERVER_BUFFER = 8294400
-- The typed server copies a payload into one block of this size; a larger one is not filed.
local BLOCK_SIZE = 1048576

local types = { [0] = "channel 0", [1] = "channel 1" }

local f = {
  typed_magic = ProtoField.uint16("kvlink.typed.magic", "Magic", base.HEX),
  typed_frame_length = ProtoField.int32("kvlink.typed.frame_length", "Frame length", base.DEC),
  typed_type = ProtoField.uint8("kvlink.typed.type", "Type", base.DEC, types),
  typed_payload_length = ProtoField.int32("kvlink.typed.payload_length", "Payload length", base.DEC),
  typed_payload = ProtoField.bytes("kvlink.typed.payload", "Payload"),
  typed_terminator = ProtoField.uint8("kvlink.typed.terminator", "Terminator", base.HEX),
  plain_magic = ProtoField.uint16("kvlink.plain.magic", "Magic", base.HEX),
  plain_payload_length = ProtoField.uint32("kvlink.plain.payload_length", "Payload length", base.DEC),
  plain_payload = ProtoField.bytes("kvlink.plain.payload", "Payload"),
  plain_terminator = ProtoField.uint8("kvlink.plain.terminator", "Terminator", base.HEX),
  dropped = ProtoField.bytes("kvlink.dropped", "Bytes the server drops"),
}
kvlink.fields = {
  f.typed_magic, f.typed_frame_length, f.typed_type, f.typed_payload_length, f.typed_payload,
  f.typed_terminator, f.plain_magic, f.plain_payload_length, f.plain_payload,
  f.plain_terminator, f.dropped,
}

local e = {
  bad_magic = ProtoExpert.new("kvlink.bad_magic", "Wrong magic",
    expert.group.MALFORMED, expert.severity.ERROR),
  bad_length = ProtoExpert.new("kvlink.bad_length", "Length out of range",
    expert.group.MALFORMED, expert.severity.ERROR),
  bad_terminator = ProtoExpert.new("kvlink.bad_terminator", "Wrong terminator",
    expert.group.MALFORMED, expert.severity.ERROR),
  typed_terminator = ProtoExpert.new("kvlink.typed.bad_terminator",
    "Wrong terminator (the typed server files the frame all the same)",
    expert.group.MALFORMED, expert.severity.WARN),
  unfiled_type = ProtoExpert.new("kvlink.typed.unfiled_type", "Type is neither 0 nor 1",
    expert.group.PROTOCOL, expert.severity.WARN),
  unfiled_payload = ProtoExpert.new("kvlink.typed.unfiled_payload", "Payload larger than a block",
    expert.group.PROTOCOL, expert.severity.WARN),
  short_payload = ProtoExpert.new("kvlink.typed.short_payload",
    "Payload length below frame length - 10", expert.group.PROTOCOL, expert.severity.WARN),
}
kvlink.experts = {
  e.bad_magic, e.bad_length, e.bad_terminator, e.typed_terminator, e.unfiled_type,
  e.unfiled_payload, e.short_payload,
}

local FORMAT_AUTO, FORMAT_TYPED, FORMAT_PLAIN = 1, 2, 3
kvlink.prefs.format = Pref.enum("Format", FORMAT_AUTO,
  "Which format a stream carries: told from its first frame, or fixed",
  { { 1, "auto", FORMAT_AUTO }, { 2, "typed", FORMAT_TYPED }, { 3, "plain", FORMAT_PLAIN } },
  false)

local data_dissector = Dissector.get("data")
local tcp_stream = Field.new("tcp.stream")

-- The format each TCP stream was found to carry, by stream number.
local stream_formats = {}
function kvlink.init()
  stream_formats = {}
end

local function stream_key()
  local field = tcp_stream()
  return field and field.value or -1
end

-- What the first bytes at offset say: FORMAT_TYPED, FORMAT_PLAIN, or nil when they fit neither
-- yet. `need_more` is true when more bytes could still decide.
local function classify(tvb, offset)
  local available = tvb:len() - offset
  if available < 2 then return nil, true end
  if tvb(offset, 2):uint() ~= MAGIC then return nil, false end
  if available >= TYPED_HEADER then
    local frame_length = tvb(offset + 2, 4):int()
    local payload_length = tvb(offset + 7, 4):int()
    if frame_length >= TYPED_LENGTH_BIAS and payload_length == frame_length - TYPED_LENGTH_BIAS
        and frame_length + 2 <= SERVER_BUFFER then
      return FORMAT_TYPED, false
    end
  end
  if available < PLAIN_HEADER then return nil, true end
  local length = tvb(offset + 2, 4):uint()
  if length + PLAIN_OVERHEAD > SERVER_BUFFER then return nil, false end
  if available >= length + PLAIN_OVERHEAD then
    if tvb(offset + PLAIN_HEADER + length, 1):uint() == TERMINATOR then return FORMAT_PLAIN, false end
    -- Short enough to be a typed header that is not complete yet: wait for it.
    if available < TYPED_HEADER then return nil, true end
    return nil, false
  end
  -- A plain frame that continues in later segments; a typed header would already be visible.
  if available >= TYPED_HEADER then return FORMAT_PLAIN, false end
  return nil, true
end

-- The Info column holds the packet's frames alone: the first replaces TCP's own text (ports,
-- flags, Seq), the later ones of the same dissection follow it.
local info_started = false

local function set_info(pinfo, text)
  if not info_started then
    pinfo.cols.info:set(text)
    info_started = true
  else
    pinfo.cols.info:append(", " .. text)
  end
end

-- The bytes from offset to the end: what a server that rejected the stream here drops.
local function add_dropped(tvb, tree, offset, expert_field, text)
  local item = tree:add(f.dropped, tvb(offset))
  item:add_proto_expert_info(expert_field, text .. ": the server drops every byte it holds")
  return item
end

-- An empty payload gets no item: payload_length 0 says it.
local function add_payload(tvb, pinfo, tree, field, offset, length)
  if length <= 0 then return end
  local range = tvb(offset, length)
  tree:add(field, range)
  data_dissector:call(range:tvb(), pinfo, tree)
end

-- One typed frame at offset, of `whole` bytes, already complete in tvb.
local function dissect_typed_frame(tvb, pinfo, tree, offset, whole)
  local frame_length = tvb(offset + 2, 4):int()
  local frame_type = tvb(offset + 6, 1):uint()
  local payload_length = tvb(offset + 7, 4):int()
  local terminator = tvb(offset + whole - 1, 1):uint()
  local subtree = tree:add(kvlink, tvb(offset, whole),
    string.format("kvlink typed frame, type %d, %d payload bytes", frame_type, payload_length))
  subtree:add(f.typed_magic, tvb(offset, 2))
  subtree:add(f.typed_frame_length, tvb(offset + 2, 4))
  local type_item = subtree:add(f.typed_type, tvb(offset + 6, 1))
  local length_item = subtree:add(f.typed_payload_length, tvb(offset + 7, 4))
  add_payload(tvb, pinfo, subtree, f.typed_payload, offset + TYPED_HEADER, payload_length)
  local terminator_item = subtree:add(f.typed_terminator, tvb(offset + whole - 1, 1))
  if frame_type > 1 then
    type_item:add_proto_expert_info(e.unfiled_type, string.format(
      "Type %d is neither 0 nor 1: the server consumes the frame without filing it", frame_type))
  end
  if payload_length > BLOCK_SIZE then
    length_item:add_proto_expert_info(e.unfiled_payload, string.format(
      "Payload of %d bytes is larger than a block (%d): the server consumes the frame without filing it",
      payload_length, BLOCK_SIZE))
  end
  if payload_length < frame_length - TYPED_LENGTH_BIAS then
    length_item:add_proto_expert_info(e.short_payload, string.format(
      "Payload length %d is below frame length - 10 (%d): the server files only %d bytes",
      payload_length, frame_length - TYPED_LENGTH_BIAS, payload_length))
  end
  if terminator ~= TERMINATOR then
    terminator_item:add_proto_expert_info(e.typed_terminator, string.format(
      "Terminator is 0x%02x, not 0x24: the typed server files the frame all the same", terminator))
  end
  set_info(pinfo, string.format("Typed type=%d len=%d", frame_type, payload_length))
end

-- The typed server's checks on a frame's header (11 bytes at offset); nil when it passes.
local function typed_header_fault(tvb, offset)
  local frame_length = tvb(offset + 2, 4):int()
  local payload_length = tvb(offset + 7, 4):int()
  if frame_length < TYPED_LENGTH_BIAS then
    return string.format("Frame length %d is below 10", frame_length)
  end
  if payload_length < 0 then
    return string.format("Payload length %d is negative", payload_length)
  end
  if payload_length > frame_length - TYPED_LENGTH_BIAS then
    return string.format("Payload length %d exceeds frame length - 10 (%d)", payload_length,
      frame_length - TYPED_LENGTH_BIAS)
  end
  if frame_length + 2 > SERVER_BUFFER then
    return string.format("Frame of %d bytes does not fit the server's %d-byte buffer",
      frame_length + 2, SERVER_BUFFER)
  end
  return nil
end

-- Shows the fields of a header that the server rejected, then drops what follows.
local function dissect_bad_header(tvb, pinfo, tree, offset, format, text)
  local subtree = tree:add(kvlink, tvb(offset), "kvlink malformed frame")
  if format == FORMAT_TYPED then
    subtree:add(f.typed_magic, tvb(offset, 2))
    subtree:add(f.typed_frame_length, tvb(offset + 2, 4))
    subtree:add(f.typed_type, tvb(offset + 6, 1))
    subtree:add(f.typed_payload_length, tvb(offset + 7, 4))
  elseif format == FORMAT_PLAIN then
    subtree:add(f.plain_magic, tvb(offset, 2))
    subtree:add(f.plain_payload_length, tvb(offset + 2, 4))
  end
  add_dropped(tvb, subtree, offset, e.bad_length, text)
  set_info(pinfo, "[Malformed: " .. text .. "]")
end

local function dissect_plain_frame(tvb, pinfo, tree, offset, whole)
  local payload_length = tvb(offset + 2, 4):uint()
  local terminator = tvb(offset + whole - 1, 1):uint()
  local subtree = tree:add(kvlink, tvb(offset, whole),
    string.format("kvlink plain frame, %d payload bytes", payload_length))
  subtree:add(f.plain_magic, tvb(offset, 2))
  subtree:add(f.plain_payload_length, tvb(offset + 2, 4))
  add_payload(tvb, pinfo, subtree, f.plain_payload, offset + PLAIN_HEADER, payload_length)
  local terminator_item = subtree:add(f.plain_terminator, tvb(offset + whole - 1, 1))
  if terminator ~= TERMINATOR then
    local text = string.format("Terminator is 0x%02x, not 0x24", terminator)
    terminator_item:add_proto_expert_info(e.bad_terminator,
      text .. ": the server drops this frame and every byte it holds")
    set_info(pinfo, "[Malformed: " .. text .. "]")
    return false
  end
  set_info(pinfo, string.format("Plain len=%d", payload_length))
  return true
end

-- Cuts frames out of tvb as the servers do; returns the bytes consumed, asking TCP for more
-- through pinfo.desegment_* when the last frame is incomplete.
local function dissect(tvb, pinfo, tree)
  local key = stream_key()
  local format = kvlink.prefs.format
  if format == FORMAT_AUTO then format = stream_formats[key] end
  local offset = 0
  local length = tvb:len()
  info_started = false
  pinfo.cols.protocol = "KVLINK"
  while offset < length do
    local available = length - offset
    if format == nil then
      local found, need_more = classify(tvb, offset)
      if found ~= nil then
        format = found
        stream_formats[key] = found
      elseif need_more then
        pinfo.desegment_offset = offset
        pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
        return length
      end
    end
    local header = format == FORMAT_PLAIN and PLAIN_HEADER or TYPED_HEADER
    if format == nil then header = PLAIN_HEADER end
    if available < header then
      pinfo.desegment_offset = offset
      pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
      return length
    end
    local magic = tvb(offset, 2):uint()
    if magic ~= MAGIC then
      local text = string.format("Wrong magic 0x%04x (not 0x0005)", magic)
      add_dropped(tvb, tree:add(kvlink, tvb(offset), "kvlink malformed frame"), offset,
        e.bad_magic, text)
      set_info(pinfo, "[Malformed: " .. text .. "]")
      return length
    end
    if format == nil then
      dissect_bad_header(tvb, pinfo, tree, offset, nil, "Lengths fit neither format")
      return length
    end
    local whole
    if format == FORMAT_TYPED then
      local fault = typed_header_fault(tvb, offset)
      if fault ~= nil then
        dissect_bad_header(tvb, pinfo, tree, offset, FORMAT_TYPED, fault)
        return length
      end
      whole = tvb(offset + 2, 4):int() + 2
    else
      local payload_length = tvb(offset + 2, 4):uint()
      if payload_length + PLAIN_OVERHEAD > SERVER_BUFFER then
        dissect_bad_header(tvb, pinfo, tree, offset, FORMAT_PLAIN, string.format(
          "Frame of %d bytes does not fit the server's %d-byte buffer",
          payload_length + PLAIN_OVERHEAD, SERVER_BUFFER))
        return length
      end
      whole = payload_length + PLAIN_OVERHEAD
    end
    if available < whole then
      pinfo.desegment_offset = offset
      pinfo.desegment_len = whole - available
      return length
    end
    if format == FORMAT_TYPED then
      dissect_typed_frame(tvb, pinfo, tree, offset, whole)
    elseif not dissect_plain_frame(tvb, pinfo, tree, offset, whole) then
      -- The plain server empties its buffer here, frames held behind this one included.
      if offset + whole < length then
        add_dropped(tvb, tree:add(kvlink, tvb(offset + whole), "kvlink bytes after a malformed frame"),
          offset + whole, e.bad_terminator, "Held behind a frame with a wrong terminator")
      end
      return length
    end
    offset = offset + whole
  end
  return length
end

function kvlink.dissector(tvb, pinfo, tree)
  return dissect(tvb, pinfo, tree)
end

-- Claims a stream whose first segment opens with a frame of either format.
local function heuristic(tvb, pinfo, tree)
  local found, need_more = classify(tvb, 0)
  if found == nil and not need_more then return false end
  -- Too little to tell yet: claim only a start of 00 05 with a plausible plain length.
  if found == nil then
    if tvb:len() < PLAIN_HEADER or tvb(0, 2):uint() ~= MAGIC then return false end
  end
  pinfo.conversation = kvlink
  dissect(tvb, pinfo, tree)
  return true
end

kvlink:register_heuristic("tcp", heuristic)
DissectorTable.get("tcp.port"):add_for_decode_as(kvlink)
