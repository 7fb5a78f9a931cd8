// Operations sent together, as a script through the bridge sends them, run in the order they
// were sent, whichever of their threads comes first.
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/table.h"
#include "engine/fixture.h"

namespace tavilon::test {
namespace {

using nlohmann::json;

struct SentCommand {
  const char* name;
  json args;
};

class OperationOrderTest : public EngineFixture {
 protected:
  OperationOrderTest() {
    context_.commands = &commands_;
    context_.engine = [this] { return engine.get(); };
    context_.spawn = [this](std::function<void()> task) { tasks_.push_back(std::move(task)); };
    context_.operations = &order_;
  }

  // Sends `sent` in its order while a pass holds op_lock, then starts the commands' threads the
  // other way round, each once the one before waits for op_lock or for its turn, or has ended:
  // the last sent is the first to wait. Returns the replies in the order they came.
  std::vector<std::string> send_together(const std::vector<SentCommand>& sent) {
    std::vector<std::string> replies;
    std::mutex replies_mu;
    for (const SentCommand& s : sent) {
      EXPECT_TRUE(dispatch_command(
          context_, CommandCall{s.name, JsonPayload{s.args.dump()}, [&](CommandReply r) {
                                  std::lock_guard<std::mutex> lock(replies_mu);
                                  replies.push_back(r.ok() ? *r : "!" + r.error());
                                }}));
    }
    const auto ended = [&] {
      std::lock_guard<std::mutex> lock(replies_mu);
      return replies.size();
    };
    engine->op_lock.lock();
    std::vector<std::thread> threads;
    for (auto task = tasks_.rbegin(); task != tasks_.rend(); ++task) {
      threads.emplace_back(std::exchange(*task, nullptr));
      while (engine->op_lock.queued() - 1 + order_.waiting() + ended() < threads.size()) {
        std::this_thread::yield();
      }
    }
    engine->op_lock.unlock();
    for (std::thread& t : threads) t.join();
    tasks_.clear();
    return replies;
  }

  CommandContext commands_;
  DispatchContext context_;
  ArrivalOrder order_;
  std::vector<std::function<void()>> tasks_;
};

TEST_F(OperationOrderTest, RunInTheOrderSent) {
  const Call use_online = {"set", "--exit-node=100.64.0.7", "--exit-node-allow-lan-access=true"};
  const Call use_direct = {"set", "--exit-node=100.64.0.10", "--exit-node-allow-lan-access=true"};
  const Call leave = {"set", "--exit-node="};
  const struct {
    const char* why;
    std::vector<SentCommand> sent;
    std::vector<Call> sets;
    bool connected;
  } rows[] = {
      {"connect, then disconnect",
       {{"connect", {{"gatewayId", kOnlineGateway.id}}}, {"disconnect", json::object()}},
       {use_online, leave},
       false},
      {"disconnect, then connect",
       {{"disconnect", json::object()}, {"connect", {{"gatewayId", kOnlineGateway.id}}}},
       {leave, use_online},
       true},
      {"one gateway, then another",
       {{"connect", {{"gatewayId", kOnlineGateway.id}}},
        {"select_gateway", {{"gatewayId", kDirectGateway.id}}}},
       {use_online, use_direct},
       true},
  };
  tick();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // Connected to another gateway, so each command has something to change.
    ASSERT_EQ(send_together({{"connect", {{"gatewayId", kDirectGateway.id}}}}),
              std::vector<std::string>{"null"});
    tick();
    tool.clear_calls();
    EXPECT_EQ(send_together(row.sent), std::vector<std::string>(row.sent.size(), "null"));
    EXPECT_EQ(sets(), row.sets);
    EXPECT_EQ(stored().want_connected, row.connected);
    EXPECT_EQ(engine->op_lock.queued(), 0u);
    EXPECT_EQ(order_.waiting(), 0u);
  }
}

// An operation that ends before it takes op_lock (here, refused at once) still lets the next go.
TEST_F(OperationOrderTest, OneThatNeverTakesTheLockHoldsNoneUp) {
  tick();
  const std::vector<std::string> replies =
      send_together({{"connect", {{"gatewayId", "nNoSuchGateway"}}},
                     {"select_gateway", {{"gatewayId", "x"}}},
                     {"connect", {{"gatewayId", kOnlineGateway.id}}}});
  EXPECT_EQ(replies, (std::vector<std::string>{"!That gateway isn't in your tailnet anymore.",
                                               "!Unknown gateway.", "null"}));
  EXPECT_TRUE(stored().want_connected);
}

}  // namespace
}  // namespace tavilon::test
