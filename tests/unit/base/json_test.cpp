#include "base/json.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::json {
namespace {

using namespace std::string_literals;

struct Inner {
  std::string Name;
  int64_t N = 0;
  template <class V>
  void jsonFields(V& v) {
    v("name", Name);
    v("n", N, OmitEmpty);
  }
};

// Declared in an order that is not alphabetical, so that sorted output would show.
struct Record {
  std::string Zeta;
  int64_t Alpha = 0;
  bool Flag = false;
  std::vector<std::string> List;
  Bytes Blob;
  std::optional<int64_t> Maybe;
  Inner Nested;
  RawValue Raw;
  std::map<std::string, int> Table;
  template <class V>
  void jsonFields(V& v) {
    v("zeta", Zeta);
    v("alpha", Alpha);
    v("flag", Flag);
    v("list", List);
    v("blob", Blob);
    v("maybe", Maybe);
    v("nested", Nested);
    v("raw", Raw);
    v("table", Table);
  }
};

struct Omitting {
  std::string Text;
  int64_t Num = 0;
  uint32_t Small = 0;
  bool Flag = false;
  std::vector<std::string> List;
  Bytes Blob;
  std::optional<std::string> Maybe;
  RawValue Raw;
  std::map<std::string, int> Table;
  Inner Nested;  // a record is never empty
  template <class V>
  void jsonFields(V& v) {
    v("text", Text, OmitEmpty);
    v("num", Num, OmitEmpty);
    v("small", Small, OmitEmpty);
    v("flag", Flag, OmitEmpty);
    v("list", List, OmitEmpty);
    v("blob", Blob, OmitEmpty);
    v("maybe", Maybe, OmitEmpty);
    v("raw", Raw, OmitEmpty);
    v("table", Table, OmitEmpty);
    v("nested", Nested, OmitEmpty);
  }
};

struct Nullable {
  std::vector<std::string> List;
  Bytes Blob;
  std::vector<std::string> Both;
  template <class V>
  void jsonFields(V& v) {
    v("list", List, NullIfEmpty);
    v("blob", Blob, NullIfEmpty);
    v("both", Both, OmitEmpty | NullIfEmpty);
  }
};

TEST(JsonEncode, WritesKeysInDeclaredOrderAndEmptyValuesInTheirPlainForm) {
  Record r;
  EXPECT_EQ(
      encode(r),
      R"({"zeta":"","alpha":0,"flag":false,"list":[],"blob":"","maybe":null,"nested":{"name":""},"raw":null,"table":{}})");

  r.Zeta = "z";
  r.Alpha = -7;
  r.Flag = true;
  r.List = {"b", "a"};
  r.Blob.data = "foo";
  r.Maybe = 0;  // present, even though zero
  r.Nested = {"n", 3};
  r.Raw.bytes = R"({ "k" : [1, 2] })";
  r.Table = {{"b", 2}, {"a", 1}, {"B", 3}};  // map keys are written sorted by bytes
  EXPECT_EQ(
      encode(r),
      R"({"zeta":"z","alpha":-7,"flag":true,"list":["b","a"],"blob":"Zm9v","maybe":0,"nested":{"name":"n","n":3},)"
      R"("raw":{"k":[1,2]},"table":{"B":3,"a":1,"b":2}})");
}

TEST(JsonEncode, OmitEmptyDropsEveryKindOfEmptyValueButNotRecords) {
  Omitting o;
  EXPECT_EQ(encode(o), R"({"nested":{"name":""}})");

  o.Text = "t";
  o.Num = -1;
  o.Small = 1;
  o.Flag = true;
  o.List = {""};
  o.Blob.data = std::string(1, '\0');
  o.Maybe = "";  // a present optional is not empty, even holding an empty text
  o.Raw.bytes = "0";
  o.Table = {{"", 0}};
  EXPECT_EQ(encode(o),
            R"({"text":"t","num":-1,"small":1,"flag":true,"list":[""],"blob":"AA==","maybe":"","raw":0,"table":{"":0},)"
            R"("nested":{"name":""}})");
}

TEST(JsonEncode, NullIfEmptyWritesUnsetListsAsNull) {
  Nullable n;
  EXPECT_EQ(encode(n), R"({"list":null,"blob":null})");
  n.List = {"x"};
  n.Blob.data = "\xff";
  n.Both = {"y"};
  EXPECT_EQ(encode(n), R"({"list":["x"],"blob":"/w==","both":["y"]})");
}

TEST(JsonEncode, EscapesStringsAsTheWireExpects) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain /path", R"("plain /path")"},
      {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"a\u2027b\u202a", "\"a\u2027b\u202a\""},  // neighbours of the separators stay as they are
      {"\"\\", R"("\"\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\x01\x1f"s + '\0', R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"é中😀\uFFFD", "\"é中😀\uFFFD\""},
      // Every byte that is not part of valid UTF-8 becomes one U+FFFD.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                                // truncated sequence
      {"\xe2\x80", R"("\ufffd\ufffd")"},                      // truncated three-byte sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // an encoded surrogate half
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << "input: " << c.in;
    // The same rules apply to texts inside records.
    Inner r{c.in, 0};
    EXPECT_EQ(encode(r), R"({"name":)" + c.want + "}");
  }
}

TEST(JsonBytes, EncodesAsPaddedStandardBase64) {
  struct Case {
    std::string data, want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"f", R"("Zg==")"},
      {"fo", R"("Zm8=")"},
      {"foo", R"("Zm9v")"},
      {"\x00\xff\xfe\xfb"s, R"("AP/++w==")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(Bytes{c.data}), c.want);
    Bytes back;
    ASSERT_TRUE(decode(c.want, back)) << c.want;
    EXPECT_EQ(back.data, c.data);
  }
}

TEST(JsonBytes, DecodingRefusesAnythingButPaddedStandardBase64) {
  for (std::string bad : {R"("Zg")", R"("Zg=")", R"("Zg===")", R"("Z===")", R"("=Zg=")", R"("Zm9v!")", R"("Zm9v-_")",
                          R"("Zm 9v")", R"("Zg==Zg==")", R"("Zm9vZg")", R"(123)", R"(["Zg=="])"}) {
    Bytes b{"kept"};
    auto s = decode(bad, b);
    EXPECT_FALSE(s) << bad;
  }
  Bytes b;
  auto s = decode(R"("Zm9v!")", b);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "illegal base64 data at input byte 4");
}

TEST(JsonBytes, DecodingAcceptsWhatTheStandardDecoderAccepts) {
  struct Case {
    std::string json, want;
  };
  const std::vector<Case> cases = {
      {R"("Zm\n9v")", "foo"},  // line breaks inside the text are skipped
      {R"("Zm9v\r\n")", "foo"},
      {R"("Zh==")", "f"},  // bits after the last whole byte are ignored, not refused
      {R"("Zm9=")", "fo"},
  };
  for (const auto& c : cases) {
    Bytes b;
    auto s = decode(c.json, b);
    ASSERT_TRUE(s) << c.json << ": " << s.error().message();
    EXPECT_EQ(b.data, c.want) << c.json;
  }
}

struct Twins {
  std::string Upper;
  std::string Lower;
  template <class V>
  void jsonFields(V& v) {
    v("Name", Upper);
    v("name", Lower);
  }
};

TEST(JsonDecode, MatchesKeysExactlyFirstThenIgnoringCase) {
  Inner in;
  ASSERT_TRUE(decode(R"({"NAME":"a","N":5})", in));
  EXPECT_EQ(in.Name, "a");
  EXPECT_EQ(in.N, 5);

  struct Case {
    std::string json, upper, lower;
  };
  const std::vector<Case> cases = {
      {R"({"name":"x"})", "", "x"},  // exact match wins over the earlier field
      {R"({"Name":"x"})", "x", ""},
      {R"({"NAME":"x"})", "x", ""},  // no exact match: the first field that folds equal
      {R"({"name":"l","Name":"u"})", "u", "l"},
      {R"({"nAmE":"a","nAME":"b"})", "b", ""},  // the later duplicate wins
  };
  for (const auto& c : cases) {
    Twins t;
    ASSERT_TRUE(decode(c.json, t)) << c.json;
    EXPECT_EQ(t.Upper, c.upper) << c.json;
    EXPECT_EQ(t.Lower, c.lower) << c.json;
  }
}

struct Outer {
  std::string Label;
  Inner Child;
  std::vector<Inner> Children;
  std::map<std::string, Inner> ByName;
  template <class V>
  void jsonFields(V& v) {
    v("label", Label);
    v("child", Child);
    v("children", Children);
    v("by_name", ByName);
  }
};

TEST(JsonDecode, StrictDecodingRefusesUnknownKeysAtEveryDepth) {
  const DecodeOptions strict{.disallowUnknownFields = true};
  struct Case {
    std::string json, want;
  };
  const std::vector<Case> cases = {
      {R"({"label":"a","extra":1})", R"(json: unknown field "extra")"},
      {R"({"child":{"name":"a","age":1}})", R"(json: unknown field "age")"},
      {R"({"children":[{"name":"a"},{"nick":"b"}]})", R"(json: unknown field "nick")"},
      {R"({"by_name":{"k":{"name":"a","x":null}}})", R"(json: unknown field "x")"},
      {R"({"a<b":1})", R"(json: unknown field "a<b")"},  // the key is quoted as %q prints it
  };
  for (const auto& c : cases) {
    Outer o;
    auto s = decode(c.json, o, strict);
    ASSERT_FALSE(s) << c.json;
    EXPECT_EQ(s.error().message(), c.want);

    Outer lax;
    EXPECT_TRUE(decode(c.json, lax)) << "ordinary decoding ignores unknown keys: " << c.json;
  }
  Outer o;
  ASSERT_TRUE(decode(R"({"LABEL":"a","Child":{"NAME":"b"}})", o, strict));  // folded keys are known keys
  EXPECT_EQ(o.Label, "a");
  EXPECT_EQ(o.Child.Name, "b");
}

TEST(JsonDecode, RefusesTrailingDataAndMalformedInput) {
  struct Case {
    std::string json, want;
  };
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"name":"a"} {})", "invalid character '{' after top-level value"},
      {R"({"name":"a"}x)", "invalid character 'x' after top-level value"},
      {R"({"name":"a")", "unexpected end of JSON input"},
      {R"({"name":})", "invalid character '}' looking for beginning of value"},
      {"{\"name\":\"a\x01\"}", "invalid character '\\x01' in string literal"},
      {R"({'name':1})", "invalid character '\\'' looking for beginning of object key string"},
      {R"({"name":"\x"})", "invalid character 'x' in string escape code"},
  };
  for (const auto& c : cases) {
    Inner in;
    auto s = decode(c.json, in);
    ASSERT_FALSE(s) << c.json;
    EXPECT_EQ(s.error().message(), c.want) << c.json;
  }
  Inner in;
  EXPECT_TRUE(decode(" \t\r\n{\"name\":\"a\"}\r\n ", in));
}

TEST(JsonDecode, RefusesValuesOfTheWrongKind) {
  struct Case {
    std::string json, want;
  };
  const std::vector<Case> cases = {
      {R"({"zeta":1})", "cannot decode number 1 into field zeta of type string"},
      {R"({"alpha":"1"})", "cannot decode string into field alpha of type int64"},
      {R"({"flag":"true"})", "cannot decode string into field flag of type bool"},
      {R"({"list":"a"})", "cannot decode string into field list of type list"},
      {R"({"nested":[]})", "cannot decode array into field nested of type object"},
      {R"([])", "cannot decode array into value of type object"},
  };
  for (const auto& c : cases) {
    Record r;
    auto s = decode(c.json, r);
    ASSERT_FALSE(s) << c.json;
    EXPECT_NE(s.error().message().find(c.want), std::string::npos) << s.error().message();
  }
}

TEST(JsonDecode, NullLeavesScalarsAndRecordsAndClearsListsMapsAndOptionals) {
  Record r;
  r.Zeta = "z";
  r.Alpha = 9;
  r.Flag = true;
  r.List = {"a"};
  r.Blob.data = "b";
  r.Maybe = 4;
  r.Nested = {"n", 1};
  r.Table = {{"k", 1}};
  ASSERT_TRUE(decode(
      R"({"zeta":null,"alpha":null,"flag":null,"list":null,"blob":null,"maybe":null,"nested":null,"raw":null,"table":null})",
      r));
  EXPECT_EQ(r.Zeta, "z");
  EXPECT_EQ(r.Alpha, 9);
  EXPECT_TRUE(r.Flag);
  EXPECT_EQ(r.Nested.Name, "n");
  EXPECT_EQ(r.Nested.N, 1);
  // Lists, byte strings, maps and optionals are unset by null, as the Go decoder sets them to nil.
  EXPECT_TRUE(r.List.empty());
  EXPECT_TRUE(r.Blob.empty());
  EXPECT_FALSE(r.Maybe.has_value());
  EXPECT_TRUE(r.Table.empty());
  EXPECT_EQ(r.Raw.bytes, "null");  // a raw value keeps what it received

  Inner in{"keep", 2};
  ASSERT_TRUE(decode("null", in));
  EXPECT_EQ(in.Name, "keep");
  EXPECT_EQ(in.N, 2);
}

struct Ints {
  int64_t I64 = 0;
  int32_t I32 = 0;
  uint64_t U64 = 0;
  uint32_t U32 = 0;
  template <class V>
  void jsonFields(V& v) {
    v("i64", I64);
    v("i32", I32);
    v("u64", U64);
    v("u32", U32);
  }
};

TEST(JsonDecode, IntegersRefuseFractionsExponentsAndOutOfRangeValues) {
  struct Good {
    std::string json;
    Ints want;
  };
  const std::vector<Good> good = {
      {R"({"i64":9223372036854775807})", {INT64_MAX, 0, 0, 0}},
      {R"({"i64":-9223372036854775808})", {INT64_MIN, 0, 0, 0}},
      {R"({"i64":-0})", {0, 0, 0, 0}},
      {R"({"i32":2147483647})", {0, INT32_MAX, 0, 0}},
      {R"({"i32":-2147483648})", {0, INT32_MIN, 0, 0}},
      {R"({"u64":18446744073709551615})", {0, 0, UINT64_MAX, 0}},
      {R"({"u32":4294967295})", {0, 0, 0, UINT32_MAX}},
  };
  for (const auto& c : good) {
    Ints v;
    auto s = decode(c.json, v);
    ASSERT_TRUE(s) << c.json << ": " << s.error().message();
    EXPECT_EQ(v.I64, c.want.I64) << c.json;
    EXPECT_EQ(v.I32, c.want.I32) << c.json;
    EXPECT_EQ(v.U64, c.want.U64) << c.json;
    EXPECT_EQ(v.U32, c.want.U32) << c.json;
  }

  for (std::string bad :
       {R"({"i64":9223372036854775808})", R"({"i64":-9223372036854775809})", R"({"i64":99999999999999999999999})",
        R"({"i64":1.5})", R"({"i64":1.0})", R"({"i64":1e3})", R"({"i64":1E0})", R"({"i64":-0.0})",
        R"({"i32":2147483648})", R"({"i32":-2147483649})", R"({"u64":18446744073709551616})", R"({"u64":-1})",
        R"({"u32":4294967296})", R"({"i64":"1"})", R"({"i64":true})", R"({"i64":[1]})"}) {
    Ints v{1, 2, 3, 4};
    auto s = decode(bad, v);
    ASSERT_FALSE(s) << bad;
    EXPECT_NE(s.error().message().find("json: cannot decode"), std::string::npos) << s.error().message();
  }
  Ints v;
  auto s = decode(R"({"i64":1.5})", v);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "json: cannot decode number 1.5 into field i64 of type int64");
}

TEST(JsonRawValue, KeepsTheExactBytesReceived) {
  const std::string payload = "{ \"b\" : [1, 2.50, \"\\u003c<\"],\n\t\"a\":\"\xe2\x80\xa8\" }";
  Record r;
  ASSERT_TRUE(decode("{\"raw\":  " + payload + "  ,\"zeta\":\"z\"}", r));
  EXPECT_EQ(r.Raw.bytes, payload);
  EXPECT_EQ(r.Zeta, "z");

  for (std::string v : {"1", "-2.5e+3", "\"s\"", "true", "[]", "{}"}) {
    Record x;
    ASSERT_TRUE(decode(R"({"raw":)" + v + "}", x)) << v;
    EXPECT_EQ(x.Raw.bytes, v);
  }
  Record absent;
  ASSERT_TRUE(decode("{}", absent));
  EXPECT_TRUE(absent.Raw.empty());
}

TEST(JsonCompact, RemovesInsignificantSpaceAndEscapesAsTheEncoder) {
  struct Case {
    std::string raw, want;
  };
  const std::vector<Case> cases = {
      {" { \"a\" : [ 1 , 2 ] ,\n\t\"b\" : { } } ", R"({"a":[1,2],"b":{}})"},
      {R"({"k":"white space  inside\tstays"})", R"({"k":"white space  inside\tstays"})"},
      {R"("<a href=x>&")", R"("\u003ca href=x\u003e\u0026")"},
      {"\"\xe2\x80\xa8|\xe2\x80\xa9\"", R"("\u2028|\u2029")"},
      {R"("already \u003c escaped \"quoted\" \\")", R"("already \u003c escaped \"quoted\" \\")"},
      {"-1.25E+2", "-1.25E+2"},
      {" null ", "null"},
  };
  for (const auto& c : cases) {
    auto got = compact(c.raw);
    ASSERT_TRUE(got) << c.raw << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.raw;
  }
  for (std::string bad : {"", "{", "{} {}", "[1,]", "{\"a\" 1}", "01", "'x'"}) {
    EXPECT_FALSE(compact(bad)) << bad;
  }
}

TEST(JsonStrings, DecodesEscapesSurrogatePairsAndLoneSurrogates) {
  struct Case {
    std::string json, want;
  };
  const std::vector<Case> cases = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u4E2D")", "Aé中"},
      {R"("\u003c\u2028")", "<\u2028"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\uD83D\uDE00x")", "😀x"},
      {R"("\ud83d")", "\uFFFD"},  // high half at the end
      {R"("\ude00")", "\uFFFD"},  // low half alone
      {R"("\ud83dx")", "\uFFFDx"},
      {R"("\ud83d\u0041")", "\uFFFDA"},        // the next escape is not a low half: kept on its own
      {R"("\ud83d\ud83d\ude00")", "\uFFFD😀"},  // two high halves: only the second pairs
      {R"("\ude00\ud83d")", "\uFFFD\uFFFD"},   // halves in the wrong order
      {R"("\u0000")", "\0"s},
      {"\"a\xff\xfe"
       "b\"",
       "a\uFFFD\uFFFDb"},                          // raw invalid bytes become U+FFFD each
      {"\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate half is invalid UTF-8
  };
  for (const auto& c : cases) {
    std::string got;
    auto s = decode(c.json, got);
    ASSERT_TRUE(s) << c.json << ": " << s.error().message();
    EXPECT_EQ(got, c.want) << c.json;
  }
}

// A type error names the whole way to the field, so that a nested mistake can be found.
TEST(JsonDecode, TypeErrorsNameThePathOfTheField) {
  struct Case {
    std::string json, want;
  };
  const std::vector<Case> cases = {
      {R"({"child":{"name":1}})", "json: cannot decode number 1 into field child.name of type string"},
      {R"({"children":[{"name":"a"},{"name":true}]})",
       "json: cannot decode bool into field children.name of type string"},
      {R"({"by_name":{"k":{"name":[]}}})", "json: cannot decode array into field by_name.k.name of type string"},
  };
  for (const auto& c : cases) {
    Outer o;
    auto s = decode(c.json, o);
    ASSERT_FALSE(s) << c.json;
    EXPECT_EQ(s.error().message(), c.want);
  }
}

TEST(JsonDecodeStrict, OneValueNoUnknownKeysNothingAfter) {
  struct Case {
    std::string json;
    Error sentinel;  // no error: decodes
    std::string text;
  };
  const std::vector<Case> cases = {
      {" {\"label\":\"a\"}\n", Error(), ""},
      {R"({"label":"a"} {})", ErrTrailingData, "json: data after the value"},
      {R"({"label":"a"} x)", ErrTrailingData, "json: data after the value"},
      {"", ErrUnexpectedEnd, "unexpected end of JSON input"},
      {R"({"label":"a")", ErrUnexpectedEnd, "unexpected end of JSON input"},
      {R"({"label":"a","x":1})", Error(), R"(json: unknown field "x")"},
  };
  for (const auto& c : cases) {
    Outer o;
    auto s = decodeStrict(c.json, o);
    if (c.text.empty()) {
      EXPECT_TRUE(s) << c.json;
      EXPECT_EQ(o.Label, "a");
      continue;
    }
    ASSERT_FALSE(s) << c.json;
    EXPECT_EQ(s.error().message(), c.text) << c.json;
    if (c.sentinel) {
      EXPECT_TRUE(s.error().is(c.sentinel)) << c.json;
    }
  }
}

// Runs fn on a thread with a stack as small as a connection task's.
void runOnSmallStack(std::function<void()> fn) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr size_t kStack = 1 << 20;
#else
  constexpr size_t kStack = 256 << 10;
#endif
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kStack), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* arg) -> void* {
                  (*static_cast<std::function<void()>*>(arg))();
                  return nullptr;
                },
                &fn),
            0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
}

// Nesting costs the scanner heap, not stack: the deepest accepted value is scanned on a thread
// whose stack a recursive scanner would overflow, and one level more is refused.
TEST(JsonScan, DeepNestingIsBoundedAndNeedsNoStack) {
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  struct Results {
    Status deepest, tooDeep, objects, parsed;
  } r;
  std::string deepObjects;
  for (size_t i = 0; i < kMaxDepth; ++i) deepObjects += R"({"a":)";
  deepObjects += "1" + std::string(kMaxDepth, '}');
  runOnSmallStack([&] {
    r.deepest = validate(nested(kMaxDepth + 1, '[', ']'));
    r.tooDeep = validate(nested(kMaxDepth + 2, '[', ']'));
    r.objects = validate(deepObjects);
    auto v = parseValue(nested(kMaxDepth + 1, '[', ']'));
    r.parsed = v ? ok() : Status(fail(v.error()));
  });
  EXPECT_TRUE(r.deepest) << r.deepest.error().message();
  ASSERT_FALSE(r.tooDeep);
  EXPECT_EQ(r.tooDeep.error().message(), "exceeded max depth");
  EXPECT_TRUE(r.objects) << r.objects.error().message();
  EXPECT_TRUE(r.parsed) << r.parsed.error().message();
  EXPECT_FALSE(parseValue(nested(kMaxDepth + 2, '[', ']')));
}

TEST(JsonParseValue, GivesTheDynamicFormInKeyOrder) {
  auto v = parseValue(R"({"b":1,"a":[true,null,"x"]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"b":1,"a":[true,null,"x"]})");
  EXPECT_FALSE(parseValue(R"({"b":1} 2)"));
}

}  // namespace
}  // namespace quillmere::json
