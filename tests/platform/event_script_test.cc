/*
 * Tests how events and call replies become script text for the page. event_script wraps an event
 * name and its JSON payload in a guarded call to window.__TAVILON__.emit. PageScripts hands out a
 * payload larger than a piece as a series of piece scripts, followed by a closing emitPieces or
 * reply script. The helpers drain a PageScripts and decode each piece's string literal, so the
 * tests can check that the pieces rejoin to the exact payload, that each piece is properly escaped
 * and that no cut falls inside a UTF-8 character.
 */
#include "platform/linux/event_script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/shell.h"

namespace tavilon {
namespace {

// An empty payload is expected as null, and spare capacity must never change the text.
TEST(EventScriptTest, CallsTheBridgeWithTheEventAndItsPayload) {
  struct Case {
    std::string event;
    std::string payload;
    size_t spare;  // capacity beyond the payload
    std::string script;
  };
  const Case cases[] = {
      {"snapshot", R"({"a":[1,"x"]})", 0,
       R"(window.__TAVILON__&&window.__TAVILON__.emit("snapshot",{"a":[1,"x"]});)"},
      {"snapshot", R"({"a":[1,"x"]})", kPayloadRoom,
       R"(window.__TAVILON__&&window.__TAVILON__.emit("snapshot",{"a":[1,"x"]});)"},
      {"navigate", R"("diagnostics")", 0,
       R"(window.__TAVILON__&&window.__TAVILON__.emit("navigate","diagnostics");)"},
      {"event-logged", "", 0,
       R"(window.__TAVILON__&&window.__TAVILON__.emit("event-logged",null);)"},
      {"event-logged", "", kPayloadRoom,
       R"(window.__TAVILON__&&window.__TAVILON__.emit("event-logged",null);)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event + " " + c.payload + " " + std::to_string(c.spare));
    std::string payload = c.payload;
    payload.reserve(payload.size() + c.spare);
    EXPECT_EQ(event_script(c.event, std::move(payload)), c.script);
  }
}

TEST(EventScriptTest, APayloadWithRoomBecomesTheScriptInItsOwnBuffer) {
  // With kPayloadRoom of spare capacity, the script must be built in the payload's own buffer,
  // which the equal data pointers show.
  std::string payload(1 << 20, '1');  // a number a megabyte long
  payload.reserve(payload.size() + kPayloadRoom);
  const char* buffer = payload.data();
  const std::string script = event_script("snapshot", std::move(payload));
  EXPECT_EQ(script.data(), buffer);
  EXPECT_EQ(script, "window.__TAVILON__&&window.__TAVILON__.emit(\"snapshot\"," +
                        std::string(1 << 20, '1') + ");");
}

constexpr std::string_view kPiece = "window.__TAVILON__&&window.__TAVILON__.piece(\"";
constexpr std::string_view kPieceEnd = "\");";

// The PageScripts is taken by value and drained by calling next until done.
std::vector<std::string> all_of(PageScripts scripts) {
  std::vector<std::string> out;
  while (!scripts.done()) out.push_back(scripts.next());
  return out;
}

std::vector<std::string> scripts_of(const std::string& event, std::string payload, size_t piece) {
  return all_of(PageScripts::event(event, std::move(payload), piece));
}

// The text a piece script hands the bridge, read as a script engine reads its string literal;
// fails the test where the literal holds what must be escaped.
std::string decoded(const std::string& script) {
  EXPECT_TRUE(script.starts_with(kPiece) && script.ends_with(kPieceEnd)) << script;
  const std::string_view literal = std::string_view(script).substr(
      kPiece.size(), script.size() - kPiece.size() - kPieceEnd.size());
  std::string text;
  for (size_t i = 0; i < literal.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(literal[i]);
    EXPECT_NE(c, '"') << "an unescaped quote in " << script;
    EXPECT_GE(c, 0x20) << "a raw control character in " << script;
    EXPECT_FALSE(literal.substr(i, 3) == "\xe2\x80\xa8" || literal.substr(i, 3) == "\xe2\x80\xa9")
        << "a raw line separator in " << script;
    if (c != '\\') {
      text.push_back(static_cast<char>(c));
      continue;
    }
    const char what = literal.at(++i);
    if (what != 'u') {
      EXPECT_TRUE(what == '"' || what == '\\') << script;
      text.push_back(what);
      continue;
    }
    const unsigned code = std::stoul(std::string(literal.substr(i + 1, 4)), nullptr, 16);
    i += 4;
    if (code < 0x80) {
      text.push_back(static_cast<char>(code));
    } else {  // only the separators are escaped above ASCII
      text.push_back(static_cast<char>(0xe0 | (code >> 12)));
      text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
      text.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    }
  }
  return text;
}

TEST(EventScriptTest, APayloadThatFitsInAPieceGoesAsOneScriptAsBefore) {
  const std::string payload = R"({"a":[1,"x"]})";
  // A piece exactly as long as the payload still fits, so the payload goes as one unpaced script.
  for (const size_t piece : {payload.size(), size_t{1} << 20}) {
    EXPECT_FALSE(PageScripts::event("snapshot", payload, piece).paced());
    EXPECT_EQ(scripts_of("snapshot", payload, piece),
              std::vector<std::string>{event_script("snapshot", payload)});
  }
  EXPECT_EQ(scripts_of("event-logged", "", 4),
            std::vector<std::string>{event_script("event-logged", "")});
}

TEST(EventScriptTest, ALargerPayloadOrAReplyGoesInPiecesThatJoinToItExactly) {
  // Quotes, backslashes, control characters, both separators and characters of two, three and
  // four bytes, so that every piece size below meets each at a cut.
  std::string payload = R"({"name":"a\"b\\c","t":")";
  payload += "\t\n\x01\x1f\x7f \u2028 \u2029 \u00e9 \u20ac \U0001F600 ";
  // The pattern is repeated forty times so that every piece size below cuts across each kind of
  // character and escape.
  for (int i = 0; i < 40; ++i) payload += "\u00e9\u20ac\U0001F600\u2028\"\\";
  payload += R"("})";
  struct Case {
    const char* what;
    PageScripts (*make)(const std::string& text, size_t piece);
    std::string last;  // the script after the pieces
  };
  const Case cases[] = {
      {"an event",
       [](const std::string& text, size_t piece) {
         return PageScripts::event("snapshot", text, piece);
       },
       R"(window.__TAVILON__&&window.__TAVILON__.emitPieces("snapshot");)"},
      // The bridge's call numbers run up to the largest a script holds exactly.
      {"a reply",
       [](const std::string& text, size_t piece) {
         return PageScripts::reply(9007199254740991, text, piece);
       },
       "window.__TAVILON__&&window.__TAVILON__.reply(9007199254740991);"},
  };
  for (const Case& c : cases) {
    for (const size_t piece : {1, 2, 3, 4, 5, 7, 16, 100}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      EXPECT_TRUE(c.make(payload, piece).paced());
      const std::vector<std::string> all = all_of(c.make(payload, piece));
      // At least two pieces plus the closing script.
      ASSERT_GE(all.size(), 3u);
      EXPECT_EQ(all.back(), c.last);
      std::string joined;
      for (size_t i = 0; i + 1 < all.size(); ++i) {
        const std::string text = decoded(all[i]);
        ASSERT_FALSE(text.empty());
        // The first byte must not be a UTF-8 continuation byte, one of the form 10xxxxxx.
        EXPECT_NE(static_cast<unsigned char>(text[0]) & 0xc0, 0x80) << "a cut inside a character";
        // The limit of 4 is the longest UTF-8 character, so a piece can outgrow a smaller piece
        // size only by enough to hold one whole character.
        EXPECT_LE(text.size(), std::max<size_t>(piece, 4));
        joined += text;
      }
      EXPECT_EQ(joined, payload);
    }
  }
}

TEST(EventScriptTest, AReplyThatFitsInAPieceStillSettlesTheCallItself) {
  // Such a reply is normally the call's own answer; in pieces, the last script still settles it.
  EXPECT_EQ(all_of(PageScripts::reply(7, "null", size_t{1} << 20)),
            (std::vector<std::string>{"window.__TAVILON__&&window.__TAVILON__.piece(\"null\");",
                                      "window.__TAVILON__&&window.__TAVILON__.reply(7);"}));
}

}  // namespace
}  // namespace tavilon
