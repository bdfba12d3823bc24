// Reading the bridge's messages: what reads, and for what does not, the error and whether the
// call id is still found so the page gets its answer.
#include "app/shell/ipc_message.h"

#include <gtest/gtest.h>

namespace orvanta::shell {
namespace {

// The exact error text is compared, and the call id separately, because an unreadable message must
// still say which call it fails.
TEST(IpcMessage, UnreadableMessagesKeepTheirCallId) {
  struct Case {
    const char* text;
    const char* id;  // nullptr: no id can be found
    const char* error;
  };
  const std::string surrogate = "the IPC message cannot be read: it holds a lone UTF-16 surrogate";
  const std::string not_json = "the IPC message cannot be read: it is not valid JSON";
  const std::string too_large =
      "the IPC message cannot be read: it holds a number too large to represent";
  // A number beyond the double range (about 1.8e308) counts as too large at any depth and with
  // either sign. In "n:11" the key `x` is also given twice, and the number is the fault that gets
  // reported. "n:4" stops in the middle of "args" and "n:5" holds a raw control byte, so neither
  // is JSON, yet both ids are found. An id with an escaped quote in broken text is not recovered:
  // the answer goes without an id rather than with a cut one.
  const Case cases[] = {
      {R"({"id":"n:9","cmd":"db_courses","args":{"x":1e400}})", "n:9", too_large.c_str()},
      {R"({"id":"n:10","cmd":"c","args":{"p":[{"q":-2e308}]}})", "n:10", too_large.c_str()},
      {R"({"id":"n:11","cmd":"c","args":{"x":1e400,"x":1}})", "n:11", too_large.c_str()},
      {R"({"id":"n:1","cmd":"echo","args":{"s":"\ud800"}})", "n:1", surrogate.c_str()},
      {R"({"id":"n:2","cmd":"echo","args":{"\udc00":1}})", "n:2", surrogate.c_str()},
      {R"({"id":"n:3","cmd":"e\ud800","args":{}})", "n:3", surrogate.c_str()},
      {R"({"id":"n:4","cmd":"echo","args":{)", "n:4", not_json.c_str()},
      {"{\"id\":\"n:5\",\"cmd\":\"echo\",\"args\":\"\x01\"}", "n:5", not_json.c_str()},
      {"\xff\xfe raw", nullptr, not_json.c_str()},
      {R"({"id":"a\"b","cmd":)", nullptr, not_json.c_str()},
      {R"([1,2])", nullptr, "the IPC message cannot be read: it is not an object"},
      {R"({"cmd":"echo"})", nullptr, "the IPC message cannot be read: it has no call id"},
      {R"({"id":"n:6","args":{}})", "n:6",
       "the IPC message cannot be read: it has no command name"},
      {R"({"id":"n:7","cmd":"echo","bytes":"@@@"})", "n:7",
       "the IPC message cannot be read: its byte payload is not base64"},
      {R"({"id":"n:8","cmd":"echo","bytes":5})", "n:8",
       "the IPC message cannot be read: its byte payload is not base64"},
  };
  for (const Case& c : cases) {
    IpcMessage m = read_ipc_message(c.text);
    EXPECT_EQ(m.error, c.error) << c.text;
    if (c.id)
      EXPECT_EQ(m.id.value_or("<none>"), c.id) << c.text;
    else
      EXPECT_FALSE(m.id) << c.text;
  }
}

TEST(IpcMessage, ReadableMessages) {
  IpcMessage a = read_ipc_message(R"({"id":"n:1","cmd":"echo","args":{"s":"\ud83d\ude00"}})");
  ASSERT_TRUE(a.ok()) << a.error;
  EXPECT_EQ(a.cmd, "echo");
  ASSERT_TRUE(a.json);
  // The two escapes form one surrogate pair, U+1F600, which must arrive as a single four-byte
  // UTF-8 character; only a lone half is refused.
  EXPECT_EQ((*a.json)["s"], "\xF0\x9F\x98\x80");
  IpcMessage b = read_ipc_message(R"({"id":"n:2","cmd":"up","bytes":"AQL/"})");
  ASSERT_TRUE(b.ok()) << b.error;
  // A byte payload leaves `json` null, which is how a reader of the message tells the two payload
  // kinds apart.
  EXPECT_FALSE(b.json);
  EXPECT_EQ(b.bytes, (Bytes{1, 2, 255}));
  IpcMessage c = read_ipc_message(R"({"id":"n:3","cmd":"noargs"})");
  ASSERT_TRUE(c.ok());
  // A call without "args" reads as an empty object, so `json` is null only for bytes.
  EXPECT_EQ(*c.json, Json::object());
}

TEST(IpcMessage, AKeyGivenTwiceIsRefused) {
  struct Case {
    const char* text;
    const char* error;  // "" = read
  };
  // For a repeat deep inside "args", the error names the top-level argument and the repeated key,
  // not the path between: in "n:3" the key `x` repeats in `a.b`, and the error says `a` and `x`.
  const Case cases[] = {
      {R"({"id":"n:1","cmd":"pdf_raster_want","args":{"id":1,"id":2}})",
       "invalid args `id` for command `pdf_raster_want`: duplicate field `id`"},
      {R"({"id":"n:2","cmd":"pdf_raster_want","args":{"id":1,"wanted":[[1,2],{"page":5,"tag":1,"page":6}]}})",
       "invalid args `wanted` for command `pdf_raster_want`: duplicate field `page`"},
      {R"({"id":"n:3","cmd":"c","args":{"a":{"b":{"x":1,"x":1}}}})",
       "invalid args `a` for command `c`: duplicate field `x`"},
      {R"({"id":"n:4","cmd":"c","cmd":"d","args":{}})",
       "the IPC message cannot be read: it gives the key `cmd` twice"},
      {R"({"id":"n:5","cmd":"c","args":{},"args":{}})",
       "the IPC message cannot be read: it gives the key `args` twice"},
      // Equal keys in different objects, or an equal value, are no duplicates.
      {R"({"id":"n:6","cmd":"c","args":{"a":{"id":1},"b":[{"id":1},{"id":1}],"id":"id"}})", ""},
  };
  for (const Case& c : cases) {
    IpcMessage m = read_ipc_message(c.text);
    EXPECT_EQ(m.error, c.error) << c.text;
    // A refused duplicate keeps its call id too, even where the repeated key is `cmd` or `args` of
    // the message itself.
    EXPECT_TRUE(m.id) << c.text;
  }
  // Arguments given on their own, as tools give them.
  EXPECT_EQ(read_ipc_args("c", R"({"p":[{"k":1,"k":2}]})").error(),
            "invalid args `p` for command `c`: duplicate field `k`");
  // When the argument itself is repeated, it is named both as the argument and as the field.
  EXPECT_EQ(read_ipc_args("c", R"({"p":1,"p":1})").error(),
            "invalid args `p` for command `c`: duplicate field `p`");
  EXPECT_EQ(read_ipc_args("c", R"({"p":)").error(),
            "the IPC message cannot be read: it is not valid JSON");
  EXPECT_EQ(read_ipc_args("c", R"({"p":1e400})").error(),
            "the IPC message cannot be read: it holds a number too large to represent");
  // The largest finite doubles and the smallest subnormals still read.
  auto edge = read_ipc_args("c", R"({"a":1.7976931348623157e308,"b":-4.9e-324,"c":1e-400})");
  // 1e-400 lies below the smallest subnormal, about 4.9e-324, and is accepted as well: only
  // overflow is an error, underflow is not.
  ASSERT_TRUE(edge) << edge.error();
  EXPECT_EQ((*edge)["a"], 1.7976931348623157e308);
  auto ok = read_ipc_args("c", R"({"p":[{"k":1},{"k":2}]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["p"][1]["k"], 2);
}

TEST(IpcMessage, ABatchSplitsAtItsLineBreaksAndNothingElseDoes) {
  using V = std::vector<std::string_view>;
  const std::string pretty = "{\"id\":\"n:1\",\n\"cmd\":\"echo\"}";
  const std::pair<std::string, V> cases[] = {
      {"\n{\"id\":\"a\"}\n{\"id\":\"b\"}\n{\"id\":\"c\"}",
       V{"{\"id\":\"a\"}", "{\"id\":\"b\"}", "{\"id\":\"c\"}"}},
      {"\n{\"id\":\"a\"}", V{"{\"id\":\"a\"}"}},
      // A text that does not begin with a line break is one message, its line breaks included.
      {pretty, V{pretty}},
      {"", V{""}},
      // An empty line is a message of its own, refused as unreadable.
      {"\n{}\n\n{}", V{"{}", "", "{}"}},
  };
  // The wanted views compare by content, not by address. The one made from `pretty` points into
  // that local string, which has to outlive the table.
  for (const auto& [text, want] : cases) EXPECT_EQ(split_ipc_batch(text), want) << text;
  EXPECT_TRUE(read_ipc_message(pretty).ok());
}

}  // namespace
}  // namespace orvanta::shell
