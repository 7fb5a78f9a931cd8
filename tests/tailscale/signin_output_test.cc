/*
 * Tests the path that carries a sign-in address out of a child's output. Readers split a pipe or a
 * child's streams into lines, find_signin_address picks an address out of one line, and a bounded
 * channel carries the lines to one receiver. Copies of a sender share one channel, which closes
 * only when every copy is gone. Sends fail once the receiver or the SigninWords that took it over
 * is destroyed. wait_for_signin_address reads until an address, a close or the deadline, and keeps
 * the other lines up to kSigninSaidBytes.
 */
#include "tailscale/signin_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tailscale/runner.h"

namespace tavilon {
namespace {

using Clock = std::chrono::steady_clock;
using Status = SigninReceiver::Status;

// A deadline that never ends a wait in these tests; a stuck one shows as the test's time-out.
Clock::time_point far() { return Clock::now() + std::chrono::hours(1); }

// Receives until the status is not kLine; with the far deadline it ends only at close, so every
// sender must be gone first or the test hangs until its time-out.
std::vector<std::string> drain(SigninReceiver& receiver) {
  std::vector<std::string> lines;
  std::string line;
  while (receiver.receive(line, far()) == Status::kLine) lines.push_back(line);
  return lines;
}

// The cases show the address ending at ASCII white space, a no-break space (C2 A0) or an
// ideographic space (E3 80 80), but not at a zero-width space. Any text may come before the
// marker, and the scheme must be lower case. A trailing "…" marks a line that was cut, so it
// yields no address unless more text follows.
TEST(FindSigninAddressTest, TakesFirstAddressUpToWhiteSpace) {
  struct Case {
    const char* line;
    std::optional<std::string> address;
  };
  const std::vector<Case> cases = {
      {"\thttps://login.tailscale.com/a/0123456789ab",
       "https://login.tailscale.com/a/0123456789ab"},
      {"visit https://a.test/x now https://b.test/y", "https://a.test/x"},
      {"xhttps://a.test/x\r", "https://a.test/x"},
      {"go:https://a.test/\xC2\xA0more", "https://a.test/"},
      {"https://a.test/\xE3\x80\x80more", "https://a.test/"},
      {"https://a.test/\xE2\x80\x8Bzero-width", "https://a.test/\xE2\x80\x8Bzero-width"},
      // Only the first marker counts; the marker alone is no address.
      {"https:// https://b.test/y", std::nullopt},
      {"https://", std::nullopt},
      {"http://a.test/x", std::nullopt},
      {"HTTPS://a.test/x", std::nullopt},
      {"", std::nullopt},
      // Cut off with a long line: not whole.
      {"visit https://a.test/x…", std::nullopt},
      {"visit https://a.test/x… now", "https://a.test/x…"},
  };
  // The line is streamed so a failure names its case.
  for (const Case& c : cases) EXPECT_EQ(find_signin_address(c.line), c.address) << c.line;
}

TEST(SigninChannelTest, DeliversInOrderThenClosesWhenSendersAreGone) {
  auto [sender, receiver] = make_signin_channel(4);
  {
    // This copy shares the channel, so both copies must be gone before the receiver sees a close.
    SigninSender second = sender;
    EXPECT_TRUE(sender.send("a"));
    EXPECT_TRUE(second.send("b"));
  }
  std::string line;
  // The line is already queued, so a deadline of now still returns it instead of timing out.
  EXPECT_EQ(receiver.receive(line, Clock::now()), Status::kLine);
  EXPECT_EQ(line, "a");
  { const SigninSender gone = std::move(sender); }
  // Lines queued before the close still arrive.
  EXPECT_EQ(receiver.receive(line, far()), Status::kLine);
  EXPECT_EQ(line, "b");
  // Closed comes only once both copies are gone and the queue is empty.
  EXPECT_EQ(receiver.receive(line, far()), Status::kClosed);
}

TEST(SigninChannelTest, ReceiveStopsAtTheDeadline) {
  auto [sender, receiver] = make_signin_channel(4);
  std::string line;
  // An empty queue, a live sender and a past deadline give kTimedOut.
  EXPECT_EQ(receiver.receive(line, Clock::now() - std::chrono::seconds(1)), Status::kTimedOut);
  // A wait that times out carries no address.
  EXPECT_EQ(wait_for_signin_address(receiver, Clock::now()).address, std::nullopt);
}

// The cases show that lines other than the address are joined with newlines. An empty line between
// two lines is kept, a leading empty line does not appear, and nothing after the address is read.
TEST(SigninWaitTest, KeepsWhatWasSaidBesidesTheAddressUpToItsBound) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::string> address;
    std::string said;
  };
  const std::string hundred(100, 'x');
  std::string hundreds;
  while (hundreds.size() < kSigninSaidBytes) hundreds += (hundreds.empty() ? "" : "\n") + hundred;
  hundreds.resize(kSigninSaidBytes);
  // The euro sign is 3 bytes, so if the bound were 2048 bytes, the kept text would be 2046 bytes,
  // or 682 whole signs.
  std::string euros;  // three bytes each: the bound falls inside one
  for (int i = 0; i < 1000; ++i) euros += "\xE2\x82\xAC";
  const std::vector<Case> cases = {
      {"a refusal",
       {"Access denied: prefs write access denied", "", "Use 'sudo tailscale up'."},
       std::nullopt,
       "Access denied: prefs write access denied\n\nUse 'sudo tailscale up'."},
      {"lines before the address",
       {"", "To authenticate, visit:", "\thttps://a.test/1", "after"},
       "https://a.test/1",
       "To authenticate, visit:"},
      {"a flood", std::vector<std::string>(5000, hundred), std::nullopt, hundreds},
      {"a character at the bound",
       {euros},
       std::nullopt,
       euros.substr(0, kSigninSaidBytes / 3 * 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capacity equals the number of lines, so every send fits without a receiver running.
    auto [sender, receiver] = make_signin_channel(c.lines.size());
    for (const std::string& line : c.lines) ASSERT_TRUE(sender.send(line));
    { const SigninSender released = std::move(sender); }
    const SigninHeard heard = wait_for_signin_address(receiver, far());
    EXPECT_EQ(heard.address, c.address);
    EXPECT_EQ(heard.said, c.said);
  }
}

TEST(SigninChannelTest, FullChannelMakesTheSenderWait) {
  auto [sender, receiver] = make_signin_channel(2);
  ASSERT_TRUE(sender.send("1"));
  ASSERT_TRUE(sender.send("2"));
  bool third_sent = false;
  // The thread holds its own copy of the sender. The third send blocks, since the channel of two
  // is full, until the receive below frees a place.
  std::thread late([&, s = sender]() mutable { third_sent = s.send("3"); });
  std::string line;
  ASSERT_EQ(receiver.receive(line, far()), Status::kLine);
  late.join();  // finishes only because a place came free
  EXPECT_TRUE(third_sent);
  EXPECT_EQ(receiver.receive(line, far()), Status::kLine);
  EXPECT_EQ(line, "2");
  EXPECT_EQ(receiver.receive(line, far()), Status::kLine);
  EXPECT_EQ(line, "3");
}

TEST(SigninChannelTest, SendsFailOnceTheReceiverIsGoneEvenWhileWaiting) {
  auto channel = make_signin_channel(1);
  SigninSender sender = std::move(channel.first);
  // The optional lets the receiver be destroyed while the other thread is blocked in send.
  std::optional<SigninReceiver> receiver(std::move(channel.second));
  ASSERT_TRUE(sender.send("fills"));
  bool waiting_send = true;
  // This starts true, so a false afterwards shows the blocked send returned false.
  std::thread blocked([&, s = sender]() mutable { waiting_send = s.send("waits"); });
  receiver.reset();
  blocked.join();
  EXPECT_FALSE(waiting_send);
  EXPECT_FALSE(sender.send("later"));
}

// Once nobody waits for lines, the child's words after its address are kept as the refusal's
// are, and no sender waits: a child that goes on printing is never held up.
TEST(SigninWordsTest, KeepsTheRestWithoutMakingASenderWait) {
  // One place, taken by "queued", so the next send blocks.
  auto [sender, receiver] = make_signin_channel(1);
  ASSERT_TRUE(sender.send("queued"));
  bool waited_send = false;
  std::thread full([&, s = sender]() mutable { waited_send = s.send("was waiting"); });
  // SigninWords takes over the receiver and keeps reading, which frees the blocked send.
  SigninWords words(std::move(receiver));
  full.join();  // let go by the keeping
  EXPECT_TRUE(waited_send);
  // About 100 KB, far past the bound, and yet no send blocks or fails.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(sender.send(std::string(100, 'x')));
  const auto now = std::chrono::steady_clock::now();
  // A deadline of now with a sender open returns what has been kept so far.
  const std::string kept = words.said(now);  // a sender still open: what was said so far
  EXPECT_TRUE(kept.starts_with("queued\nwas waiting\nxxx")) << kept.substr(0, 40);
  EXPECT_EQ(kept.size(), kSigninSaidBytes);
  { const SigninSender released = std::move(sender); }
  // With every sender gone, said returns at once despite the far deadline, and the text is
  // unchanged.
  EXPECT_EQ(words.said(far()), kept);  // every sender gone: no wait
}

TEST(SigninWordsTest, SendsFailOnceTheWordsAreLetGo) {
  auto [sender, receiver] = make_signin_channel(1);
  std::optional<SigninWords> words(std::in_place, std::move(receiver));
  ASSERT_TRUE(sender.send("kept"));
  words.reset();
  // Destroying the SigninWords makes sends fail, as destroying a receiver does.
  EXPECT_FALSE(sender.send("later"));
}

class SigninReaderTest : public ::testing::Test {
 protected:
  // Each test gets a fresh pipe; the tests hand its read end to forward_signin_lines.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    read_end_ = UniqueFd(fds[0]);
    write_end_ = UniqueFd(fds[1]);
  }
  void write_all(std::string_view text) {
    // write may take only part of the text, so the loop resends the rest. Writes block while the
    // pipe is full, which two tests below depend on.
    while (!text.empty()) {
      const ssize_t n = ::write(write_end_.get(), text.data(), text.size());
      ASSERT_GT(n, 0);
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
  UniqueFd read_end_;
  UniqueFd write_end_;
};

// A long line is passed on cut to a readable length: the sign-in shows what the tool said.
TEST_F(SigninReaderTest, SendsEachLineWithoutItsEnd) {
  auto [sender, receiver] = make_signin_channel(32);
  const std::string long_line(20000, 'l');  // spans several reads of the buffer
  // Expected lines: "a\r\n" gives "a", "\n" gives "", and a lone \r becomes a space, so "b\rc"
  // gives "b c". The long line is cut to kReadableBytes plus "…". The unended "last\r" still
  // arrives as "last".
  write_all("a\r\n\nb\rc\n" + long_line + "\nlast\r");
  // Closing the write end gives the reader end of file, so the call below returns.
  write_end_.reset();
  // The call runs on this thread and returns after end of file. Its sender is then gone, so drain
  // ends at close.
  forward_signin_lines(std::move(read_end_), std::move(sender));
  EXPECT_EQ(drain(receiver),
            (std::vector<std::string>{"a", "", "b c", long_line.substr(0, kReadableBytes) + "…",
                                      "last"}));
}

TEST_F(SigninReaderTest, ReplacesInvalidUtf8AndReadsOn) {
  auto [sender, receiver] = make_signin_channel(32);
  write_all("ok \xC3\xA9\nbad \xFF\nnext\n");
  write_end_.reset();
  forward_signin_lines(std::move(read_end_), std::move(sender));
  // The stray 0xFF byte becomes U+FFFD (EF BF BD), while the valid two-byte character is kept.
  EXPECT_EQ(drain(receiver), (std::vector<std::string>{"ok \xC3\xA9", "bad \xEF\xBF\xBD", "next"}));
}

TEST_F(SigninReaderTest, SkipsAnOverlongLineAndReadsOn) {
  auto [sender, receiver] = make_signin_channel(32);
  // More than a pipe holds, so the reader runs beside the writer.
  std::thread reader(forward_signin_lines, std::move(read_end_), std::move(sender));
  write_all("first\n" + std::string(200000, 'x') + "\nafter\n" + std::string(70000, 'y'));
  write_end_.reset();
  reader.join();
  // The 200000-byte line is dropped whole rather than cut. The unended 70000-byte tail is dropped
  // too.
  EXPECT_EQ(drain(receiver), (std::vector<std::string>{"first", "after"}));
}

TEST_F(SigninReaderTest, KeepsDrainingAfterTheReceiverIsGone) {
  auto channel = make_signin_channel(2);
  { const SigninReceiver gone = std::move(channel.second); }
  std::thread reader(forward_signin_lines, std::move(read_end_), std::move(channel.first));
  // Far more than a pipe holds: the writes finish only if the reader goes on reading.
  const std::string line(999, 'x');
  for (int i = 0; i < 4000; ++i) write_all(line + "\n");
  write_end_.reset();
  // The test passes only if join returns, that is, the reader read and discarded all 4 MB.
  reader.join();
}

TEST(SigninChildTest, AddressOnStandardErrorReachesTheCommand) {
  Result<ChildProcess> child = ChildProcess::spawn(
      TV_TEST_CHILD,
      {"out:starting\n", "err:\nTo authenticate, visit:\n\n\thttps://login.test/a/42\n\n", "hang"});
  ASSERT_TRUE(child.ok()) << child.error();
  auto [sender, receiver] = make_signin_channel(32);
  // The readers hold their own copies of the sender; releasing this one lets the channel close
  // when they end.
  ASSERT_TRUE(start_signin_readers(*child, sender));
  { const SigninSender released = std::move(sender); }
  EXPECT_EQ(wait_for_signin_address(receiver, far()).address, "https://login.test/a/42");
}

TEST(SigninChildTest, ChannelClosesWhenTheChildEndsWithoutAddress) {
  // The child prints no address and ends with 1.
  Result<ChildProcess> child = ChildProcess::spawn(TV_TEST_CHILD, {"out:no address\n", "exit:1"});
  ASSERT_TRUE(child.ok()) << child.error();
  auto [sender, receiver] = make_signin_channel(32);
  ASSERT_TRUE(start_signin_readers(*child, sender));
  { const SigninSender released = std::move(sender); }
  // The readers end at end of file and the channel closes, so the wait returns with no address and
  // only the printed text.
  const SigninHeard heard = wait_for_signin_address(receiver, far());
  EXPECT_EQ(heard.address, std::nullopt);
  EXPECT_EQ(heard.said, "no address");
  EXPECT_EQ(child->wait().value(), 1u);
}

}  // namespace
}  // namespace tavilon
