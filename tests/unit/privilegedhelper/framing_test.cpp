#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "privilegedhelper/protocol.hpp"
#include "unit/base/test_io.hpp"

namespace quillmere::privilegedhelper {
namespace {

using namespace std::string_literals;

const std::string kTooLong = "单条消息超过 1048576 字节上限";
const std::string kDecodePrefix = "消息 JSON 解析失败: ";

const std::string kLineHead = R"({"op":"nfs_apply","error":")";
const std::string kLineTail = "\"}\n";

// A line of exactly `total` bytes, line feed included, that is a valid request.
std::string lineOfSize(size_t total) {
  return kLineHead + std::string(total - kLineHead.size() - kLineTail.size(), 'a') + kLineTail;
}

// Sends segments from a second thread, each cut in pieces of `piece` bytes. On a SOCK_SEQPACKET
// pair every piece is one packet and every read of the connection returns at most one packet, so
// the reader sees exactly these pieces (pieces must then divide the reader's buffer). With `hold`,
// the sender keeps its end open until the reader goes away.
class Feeder {
 public:
  Feeder(std::vector<std::string> segments, size_t piece, int type = SOCK_STREAM, bool hold = false) {
    auto [r, w] = testsupport::socketPair(type);
    reader_ = std::move(r);
    sender_ = std::thread([w = std::move(w), segments = std::move(segments), piece, hold]() mutable {
      for (const auto& data : segments) {
        for (size_t i = 0; i < data.size(); i += piece)
          testsupport::sendAll(w.get(), std::string_view(data).substr(i, piece));
      }
      if (hold) {
        char c;
        while (::recv(w.get(), &c, 1, 0) > 0) {
        }
      }
    });
  }
  ~Feeder() {
    reader_.reset();  // unblocks a sender that still has data or holds the connection
    sender_.join();
  }
  int fd() const { return reader_.get(); }

 private:
  UniqueFd reader_;
  std::thread sender_;
};

Result<Message> readOne(const std::string& data) {
  Feeder f({data}, data.size() + 1);
  BufferedReader r(f.fd());
  return ReadMessage(r);
}

TEST(FramingRead, LineOfExactlyTheLimitIsReadInAnyPieces) {
  const std::string line = lineOfSize(kMaxMessageBytes);
  ASSERT_EQ(line.size(), 1048576u);
  const std::string shortLine = R"({"op":"short"})"
                                "\n",
                    next = R"({"op":"next"})"
                           "\n";
  struct Case {
    size_t piece;
    int type;
  };
  // Stream cases start with a short line, so that the long one straddles the buffer unaligned.
  for (auto c : {Case{line.size(), SOCK_STREAM}, Case{5000, SOCK_STREAM}, Case{16, SOCK_SEQPACKET},
                 Case{1024, SOCK_SEQPACKET}, Case{kReadBufferBytes, SOCK_SEQPACKET}}) {
    SCOPED_TRACE(testing::Message() << "piece " << c.piece << (c.type == SOCK_SEQPACKET ? " packets" : " stream"));
    Feeder f({shortLine, line, next}, c.piece, c.type);
    BufferedReader r(f.fd());
    auto first = ReadMessage(r);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->Op, "short");
    auto m = ReadMessage(r);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Op, "nfs_apply");
    EXPECT_EQ(m->Error, std::string(line.size() - kLineHead.size() - kLineTail.size(), 'a'));
    auto after = ReadMessage(r);  // the same reader goes on with the following line
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->Op, "next");
  }
}

TEST(FramingRead, OneByteOverTheLimitIsRefusedInAnyPieces) {
  const std::string line = lineOfSize(kMaxMessageBytes + 1);
  struct Case {
    size_t piece;
    int type;
  };
  for (auto c : {Case{line.size(), SOCK_STREAM}, Case{16, SOCK_SEQPACKET}, Case{1024, SOCK_SEQPACKET},
                 Case{kReadBufferBytes, SOCK_SEQPACKET}}) {
    SCOPED_TRACE(testing::Message() << "piece " << c.piece << (c.type == SOCK_SEQPACKET ? " packets" : " stream"));
    Feeder f({line}, c.piece, c.type);
    BufferedReader r(f.fd());
    auto m = ReadMessage(r);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), kTooLong);
  }
  // Also after a short line that leaves the buffer unaligned.
  Feeder f({R"({"op":"short"})"
            "\n" +
            line},
           3000);
  BufferedReader r(f.fd());
  ASSERT_TRUE(ReadMessage(r));
  auto m = ReadMessage(r);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), kTooLong);
}

TEST(FramingRead, OverlongLineIsRefusedWithoutWaitingForItsEnd) {
  // The peer sends more than the limit, no line feed, and keeps the connection open.
  Feeder f({std::string(kMaxMessageBytes + 2 * kReadBufferBytes, '{')}, 4096, SOCK_STREAM, /*hold=*/true);
  BufferedReader r(f.fd());
  auto m = ReadMessage(r);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), kTooLong);
}

TEST(FramingRead, UnfinishedLineAtEndOfStreamIsNotProcessed) {
  Feeder f({R"({"op":"first"})"
            "\n"
            R"({"op":"second"})"},
           7);
  BufferedReader r(f.fd());
  auto first = ReadMessage(r);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Op, "first");
  auto second = ReadMessage(r);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(BufferedReader::ErrEOF));
  EXPECT_EQ(second.error().message(), "EOF");

  auto empty = readOne("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is(BufferedReader::ErrEOF));
}

TEST(FramingRead, MalformedLinesFailWithTheDecodingError) {
  struct Case {
    std::string line, want;
  };
  const std::vector<Case> cases = {
      {"\n", "unexpected end of JSON input"},
      {"  \r\n", "unexpected end of JSON input"},
      {R"({"op":"a"}{"op":"b"})"
       "\n",
       "invalid character '{' after top-level value"},
      {R"({"op":"a"} {"op":"b"})"
       "\n",
       "invalid character '{' after top-level value"},
      {R"({"id":1.5,"op":"version"})"
       "\n",
       "json: cannot decode number 1.5 into field id of type int64"},
      {R"({"id":"1","op":"version"})"
       "\n",
       "json: cannot decode string into field id of type int64"},
      {R"({"id":9223372036854775808})"
       "\n",
       "json: cannot decode number 9223372036854775808 into field id of type int64"},
      {R"({"op":7})"
       "\n",
       "json: cannot decode number 7 into field op of type string"},
      {R"(["op"])"
       "\n",
       "json: cannot decode array into value of type object"},
      {R"({"op":"a")"
       "\n",
       "unexpected end of JSON input"},
      {R"({"op":"a","payload":})"
       "\n",
       "invalid character '}' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto m = readOne(c.line);
    ASSERT_FALSE(m) << c.line;
    EXPECT_EQ(m.error().message(), kDecodePrefix + c.want) << c.line;
  }
}

TEST(FramingRead, AcceptsFoldedKeysUnknownKeysAndSpaceAroundTheObject) {
  auto m = readOne(
      "  {\"ID\":4,\"OP\":\"version\",\"Status\":\"ok\",\"PAYLOAD\": {\"a\" : [1, 2]} "
      ",\"extra\":{\"x\":1},\"eRRor\":\"e\"} \r\n");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->ID, 4);
  EXPECT_EQ(m->Op, "version");
  EXPECT_EQ(m->Status, "ok");
  EXPECT_EQ(m->Payload.bytes, R"({"a" : [1, 2]})");  // the exact bytes received
  EXPECT_EQ(m->Error, "e");

  auto plain = readOne(R"({"op":"hello","payload":{"protocol_version":1}})"
                       "\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->ID, 0);
  EXPECT_EQ(plain->Op, "hello");
  EXPECT_EQ(plain->Payload.bytes, R"({"protocol_version":1})");
}

TEST(FramingWrite, EncodesTheEnvelopeWithItsOmissionRules) {
  struct Case {
    const char* name;
    int64_t id;
    std::string op, status, payload, error, want;
  };
  const std::vector<Case> cases = {
      {"no id", 0, "hello", "ok", "", "", R"({"op":"hello","status":"ok"})"},
      {"ok without result", 3, "version", "ok", "", "", R"({"id":3,"op":"version","status":"ok"})"},
      {"empty op is written", 0, "", "bad_request", "", "x", R"({"op":"","status":"bad_request","error":"x"})"},
      {"negative id", -1, "a", "", "", "", R"({"id":-1,"op":"a"})"},
      {"payload compacted", 9, "nfs_apply", "ok", "{ \"exports\" : [ \"/a b\" ] ,\n \"n\":1 }", "",
       R"({"id":9,"op":"nfs_apply","status":"ok","payload":{"exports":["/a b"],"n":1}})"},
      {"payload strings escaped", 1, "x", "ok", "{\"p\":\"<&>\xe2\x80\xa8\"}", "",
       R"({"id":1,"op":"x","status":"ok","payload":{"p":"\u003c\u0026\u003e\u2028"}})"},
      {"null payload kept", 1, "x", "ok", "null", "", R"({"id":1,"op":"x","status":"ok","payload":null})"},
      {"error text escaped", 42, "nfs_apply", "failed", "", "导出失败 <x> & \u2028\xff",
       R"({"id":42,"op":"nfs_apply","status":"failed","error":"导出失败 \u003cx\u003e \u0026 \u2028\ufffd"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = testsupport::socketPair();
    ASSERT_TRUE(WriteMessage(a.get(), c.id, c.op, c.status, json::RawValue{c.payload}, c.error));
    a.reset();
    auto got = readAll(b.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want + "\n");
  }
}

TEST(FramingWrite, InvalidPayloadFailsAndWritesNothing) {
  for (std::string bad : {"{\"a\":", "{} {}", "undefined", "{'a':1}"}) {
    auto [a, b] = testsupport::socketPair();
    auto s = WriteMessage(a.get(), 1, "x", "ok", json::RawValue{bad}, "");
    ASSERT_FALSE(s) << bad;
    EXPECT_FALSE(testsupport::readable(b.get())) << "bytes were written for " << bad;
  }
}

TEST(FramingWrite, WholeLineGoesOutInOneWrite) {
  // On a packet socket every write call is one packet, so one receive must return the whole line.
  auto [a, b] = testsupport::socketPair(SOCK_SEQPACKET);
  const std::string payload = R"({"blob":")" + std::string(60000, 'z') + R"("})";
  ASSERT_TRUE(WriteMessage(a.get(), 5, "helper_update_status", "ok", json::RawValue{payload}, ""));
  std::string buf(1 << 18, '\0');
  ssize_t n = ::recv(b.get(), buf.data(), buf.size(), 0);
  const std::string want = R"({"id":5,"op":"helper_update_status","status":"ok","payload":)" + payload + "}\n";
  ASSERT_EQ(n, static_cast<ssize_t>(want.size()));
  EXPECT_EQ(buf.substr(0, static_cast<size_t>(n)), want);
  EXPECT_FALSE(testsupport::readable(b.get())) << "a second packet followed";
}

TEST(FramingWrite, RoundTripThroughReadMessage) {
  auto [a, b] = testsupport::socketPair();
  ASSERT_TRUE(WriteMessage(a.get(), 77, "nfs_access_probe", "denied", {}, "调用方不可信 <\"引号\">"));
  ASSERT_TRUE(WriteMessage(a.get(), 78, "hello", "ok", json::RawValue{R"({"version":"0.5.4"})"}, ""));
  BufferedReader r(b.get());
  auto m = ReadMessage(r);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ID, 77);
  EXPECT_EQ(m->Op, "nfs_access_probe");
  EXPECT_EQ(m->Status, "denied");
  EXPECT_TRUE(m->Payload.empty());
  EXPECT_EQ(m->Error, "调用方不可信 <\"引号\">");
  auto m2 = ReadMessage(r);
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->Payload.bytes, R"({"version":"0.5.4"})");
}

struct Item {
  std::string Name;
  template <class V>
  void jsonFields(V& v) {
    v("name", Name);
  }
};

struct UpdateMeta {
  std::string Nonce;
  int64_t Seq = 0;
  std::vector<Item> Items;
  template <class V>
  void jsonFields(V& v) {
    v("nonce", Nonce);
    v("seq", Seq, json::OmitEmpty);
    v("items", Items, json::OmitEmpty);
  }
};

// A valid object of exactly `total` bytes.
std::string metaOfSize(size_t total) {
  const std::string head = R"({"nonce":")", tail = R"("})";
  return head + std::string(total - head.size() - tail.size(), 'n') + tail;
}

TEST(DecodeUpdate, AcceptsOneValueWithWhiteSpaceAround) {
  for (std::string in : {R"({"nonce":"abc","seq":2})"
                         "\n",
                         " \t\r\n{\"nonce\":\"abc\",\"seq\":2}\n\n  \t", R"({"NONCE":"abc","Seq":2})"}) {
    UpdateMeta m;
    auto s = decodeUpdate(in, m);
    ASSERT_TRUE(s) << in << ": " << s.error().message();
    EXPECT_EQ(m.Nonce, "abc");
    EXPECT_EQ(m.Seq, 2);
  }
}

TEST(DecodeUpdate, RefusesTrailingDataEmptyInputAndDecoderErrors) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {R"({"nonce":"a"}{"nonce":"b"})", "trailing helper update data"},
      {R"({"nonce":"a"})"
       "\n"
       R"({"nonce":"b"})"
       "\n",
       "trailing helper update data"},
      {R"({"nonce":"a"} 1)", "trailing helper update data"},
      {R"({"nonce":"a"} })", "trailing helper update data"},  // malformed rest
      {R"({"nonce":"a"}x)", "trailing helper update data"},
      {"", "EOF"},
      {" \n\t ", "EOF"},
      {R"({"nonce":"a","extra":1})", R"(json: unknown field "extra")"},
      {R"({"nonce":"a","items":[{"name":"x","mode":1}]})", R"(json: unknown field "mode")"},
      {R"({"nonce":1})", "json: cannot decode number 1 into field nonce of type string"},
      {R"({"nonce":"a","seq":1.5})", "json: cannot decode number 1.5 into field seq of type int64"},
      {R"({"nonce":})", "invalid character '}' looking for beginning of value"},
      {R"({"nonce":"a")", "unexpected EOF"},  // the stream decoder's text for a value cut short
      {R"({"nonce":"a)", "unexpected EOF"},
      {R"([{"nonce":"a"}])", "json: cannot decode array into value of type object"},
  };
  for (const auto& c : cases) {
    UpdateMeta m;
    auto s = decodeUpdate(c.in, m);
    ASSERT_FALSE(s) << c.in;
    EXPECT_EQ(s.error().message(), c.want) << c.in;
  }
  UpdateMeta m;
  auto s = decodeUpdate(R"({"nonce":"a"}{})", m);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrTrailingUpdateData));
}

TEST(DecodeUpdate, SizeLimitIsCheckedBeforeDecoding) {
  UpdateMeta m;
  const std::string exact = metaOfSize(kMaxUpdateMetadataBytes);
  ASSERT_EQ(exact.size(), 262144u);
  auto s = decodeUpdate(exact, m);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(m.Nonce.size(), exact.size() - 12);

  for (std::string big : {metaOfSize(kMaxUpdateMetadataBytes + 1), std::string(kMaxUpdateMetadataBytes + 1, 'x')}) {
    UpdateMeta fresh;
    auto t = decodeUpdate(big, fresh);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().is(ErrUpdateMetadataTooLarge));
    EXPECT_EQ(t.error().message(), "helper update metadata too large");
    EXPECT_TRUE(fresh.Nonce.empty());
  }
}

}  // namespace
}  // namespace quillmere::privilegedhelper
