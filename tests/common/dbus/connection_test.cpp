/*
 * Exercises a bus connection from both ends: calls, replies, errors, signals, properties, names
 * and descriptors over a private bus daemon. Most tests use a fixture whose service runs its loop
 * on a thread, while the client either blocks in call or gets a loop of its own for signals and
 * asynchronous answers. Handlers run away from the test thread, so what they record passes through
 * a mutex, often with a condition variable. The last tests check text repair, how an address is
 * chosen, and when libdbus is loaded.
 */
#include "common/dbus/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "support/fresh_process.h"
#include "support/private_bus.h"
#include "support/support.h"

namespace velm::dbus {
namespace {

using namespace std::chrono_literals;

// The bus name and the interface share one text but play different parts in a call, so use the
// constant that fits the argument.
constexpr const char* NAME = "com.example.Svc";
constexpr const char* PATH = "/com/example/Svc";
constexpr const char* IFACE = "com.example.Svc";

// Collects signals from the loop thread for the test thread.
class Inbox {
 public:
  void push(const Message& m) {
    std::lock_guard lock(mu_);
    messages_.push_back(m);
    cv_.notify_all();
  }
  // Returns a copy of whatever has come, which may be fewer than n once the limit has passed, so
  // callers check the size themselves.
  std::vector<Message> wait_for(std::size_t n, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return messages_.size() >= n; });
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
};

// A connection whose main loop runs on a thread of its own.
struct Looping {
  std::shared_ptr<Connection> conn;
  std::thread loop;
  // The thread starts in the body, after conn is set, because it reads conn through this. The
  // object must therefore stay where it was built.
  explicit Looping(std::shared_ptr<Connection> c) : conn(std::move(c)) {
    loop = std::thread([this] { conn->run(); });
  }
  // The stop must come first, since join waits for run to return.
  ~Looping() {
    conn->stop();
    loop.join();
  }
};

// A service and a client on one private bus. The bus is declared first so that it is destroyed
// last, after both connections have been released.
class BusTest : public ::testing::Test {
 protected:
  // The name and the object are in place before the loop starts, so the first call already finds
  // them. The client gets no loop here; a test that needs one wraps it in a Looping.
  void SetUp() override {
    auto conn = Connection::open(bus.address());
    ASSERT_EQ(conn->request_name(NAME), RequestNameReply::primary_owner);
    conn->export_object(PATH, {Interface{IFACE, members()}});
    service = std::make_unique<Looping>(conn);
    client = Connection::open(bus.address());
  }

  // The order matters: the introspection test expects Echo, Changed and Fail in this sequence, and
  // the property test expects Count second.
  std::vector<Member> members() {
    return {
        Method{"Echo",
               {{"text", "s"}, {"n", "i"}},
               {{"text", "s"}, {"n", "i"}},
               [this](MethodCall& call) -> std::vector<Value> {
                 // The handler runs on the service's loop thread while the test reads these fields
                 // from its own.
                 std::lock_guard lock(mu);
                 last_sender = call.sender();
                 last_uid = call.sender_uid();
                 return {call.args()[0], call.args()[1]};
               }},
        Signal{"Changed", {{"token", "s"}, {"line", "s"}}},
        Method{"Fail",
               {{"how", "s"}},
               {},
               [](MethodCall& call) -> std::vector<Value> {
                 // Covers both ways a handler can fail: an Error keeps its own name in the reply,
                 // while another exception arrives as ERROR_FAILED with its text.
                 if (call.args()[0].as_string() == "named") {
                   throw Error("com.example.Error.Refused", "refused here");
                 }
                 throw std::runtime_error("plain failure");
               }},
        Method{"WriteTo",
               {{"fd", "h"}, {"text", "s"}},
               {},
               [](MethodCall& call) -> std::vector<Value> {
                 const auto& text = call.args()[1].as_string();
                 if (::write(call.args()[0].as_fd(), text.data(), text.size()) < 0) {
                   throw std::runtime_error("write failed");
                 }
                 return {};
               }},
        Method{"Sleep",
               {{"ms", "u"}},
               {},
               [](MethodCall& call) -> std::vector<Value> {
                 // Blocks the thread the handler runs on, which lets tests provoke a timeout with
                 // a caller's limit shorter than ms.
                 std::this_thread::sleep_for(std::chrono::milliseconds(call.args()[0].as_uint32()));
                 return {};
               }},
        Property{"State", "s", [] { return Value("active"); }},
        Property{"Count", "u", [] { return Value(std::uint32_t{7}); }},
    };
  }

  test::PrivateBus bus;
  std::unique_ptr<Looping> service;
  std::shared_ptr<Connection> client;
  std::mutex mu;
  std::string last_sender;
  // A start value that shows as a mismatch if Echo never stored the uid, unless the tests run
  // under this very uid.
  std::uint32_t last_uid = 12345;
};

TEST_F(BusTest, MethodCallKnowsItsCaller) {
  auto reply = client->call(NAME, PATH, IFACE, "Echo", {"grüße", 42});
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply[0].as_string(), "grüße");
  EXPECT_EQ(reply[1].as_int32(), 42);
  std::lock_guard lock(mu);
  EXPECT_EQ(last_sender, client->unique_name());
  EXPECT_EQ(last_uid, getuid());
}

TEST_F(BusTest, CallWithoutInterfaceReachesTheMethod) {
  // With an empty interface the method is looked up by its name alone.
  auto reply = client->call(NAME, PATH, "", "Echo", {"x", 1});
  EXPECT_EQ(reply[0].as_string(), "x");
}

TEST_F(BusTest, ErrorReplies) {
  struct Case {
    std::string interface, method;
    std::vector<Value> args;
    std::string error;
  };
  // Echo takes a string and an int32, so one argument fails on the count and the swapped pair on
  // the types. Changed exists but is a signal, so calling it counts as an unknown method.
  const std::vector<Case> cases = {
      {IFACE, "Fail", {"named"}, "com.example.Error.Refused"},
      {IFACE, "Fail", {"plain"}, ERROR_FAILED},
      {IFACE, "Echo", {"only one"}, ERROR_INVALID_ARGS},
      {IFACE, "Echo", {1, "swapped"}, ERROR_INVALID_ARGS},
      {IFACE, "Nope", {}, "org.freedesktop.DBus.Error.UnknownMethod"},
      {"com.example.Other", "Echo", {"x", 1}, "org.freedesktop.DBus.Error.UnknownInterface"},
      {IFACE, "Changed", {"a", "b"}, "org.freedesktop.DBus.Error.UnknownMethod"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.error);
    try {
      client->call(NAME, PATH, c.interface, c.method, c.args);
      // Reached only when the call returns, which no row allows.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.name(), c.error) << e.what();
    }
  }
  // The service still answers after its handlers failed.
  EXPECT_EQ(client->call(NAME, PATH, IFACE, "Echo", {"ok", 2})[1].as_int32(), 2);
}

TEST_F(BusTest, PlainFailureCarriesItsText) {
  try {
    client->call(NAME, PATH, IFACE, "Fail", {"plain"});
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "plain failure");
  }
}

TEST_F(BusTest, IntrospectionListsMembersInOrderWithSignatures) {
  auto xml =
      client->call(NAME, PATH, "org.freedesktop.DBus.Introspectable", "Introspect")[0].as_string();
  // A missing text is reported together with the whole document, and the test goes on with npos as
  // the position.
  auto at = [&](const std::string& s) {
    auto p = xml.find(s);
    EXPECT_NE(p, std::string::npos) << s << "\n" << xml;
    return p;
  };
  auto echo = at("<method name=\"Echo\">");
  auto changed = at("<signal name=\"Changed\">");
  auto fail = at("<method name=\"Fail\">");
  EXPECT_LT(echo, changed);
  EXPECT_LT(changed, fail);
  // Method arguments carry a direction, whereas the signal argument checked further down has none.
  at("<arg name=\"text\" type=\"s\" direction=\"in\"/>");
  at("<arg name=\"n\" type=\"i\" direction=\"out\"/>");
  at("<arg name=\"fd\" type=\"h\" direction=\"in\"/>");
  at("<arg name=\"line\" type=\"s\"/>");
  at("<property name=\"State\" type=\"s\" access=\"read\"/>");
  at("<interface name=\"org.freedesktop.DBus.Properties\">");
  at("<interface name=\"com.example.Svc\">");
}

TEST_F(BusTest, Properties) {
  EXPECT_EQ(client->get_property(NAME, PATH, IFACE, "State").as_string(), "active");
  EXPECT_EQ(client->get_property(NAME, PATH, IFACE, "Count").as_uint32(), 7u);
  auto all = client->call(NAME, PATH, "org.freedesktop.DBus.Properties", "GetAll", {IFACE});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].signature(), "a{sv}");
  ASSERT_EQ(all[0].items().size(), 2u);
  // The items are dictionary entries in the order of declaration: State is entry 0 and Count entry
  // 1, and item 0 of an entry is its key.
  EXPECT_EQ(all[0].items()[1].items()[0].as_string(), "Count");
  EXPECT_THROW(client->get_property(NAME, PATH, IFACE, "Missing"), Error);
}

TEST_F(BusTest, FileDescriptorsPass) {
  // Without descriptor passing the WriteTo call below could not work, so the test stops here.
  ASSERT_TRUE(client->can_pass_fds());
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  // The call blocks until the handler has replied, so the text is already in the pipe when it is
  // read below.
  client->call(NAME, PATH, IFACE, "WriteTo", {Value::unix_fd(p[1]), "through the bus"});
  ::close(p[1]);
  char buf[64] = {};
  ssize_t n = ::read(p[0], buf, sizeof buf - 1);
  ::close(p[0]);
  // A failed read gives -1, which must not become a length; it counts as an empty string here.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "through the bus");
}

TEST_F(BusTest, CallTimesOut) {
  auto start = std::chrono::steady_clock::now();
  try {
    // The limit is 200 ms and the handler sleeps 1500 ms. Returning in under 1400 ms shows that
    // the caller did not wait for the handler to finish.
    client->call(NAME, PATH, IFACE, "Sleep", {std::uint32_t{1500}}, 200);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.name(), "org.freedesktop.DBus.Error.NoReply");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
}

// The loop thread and a blocking caller must not both handle one reply timeout (a crash once,
// when the worker's timeout fell due while the loop was polling).
TEST_F(BusTest, BlockingCallsFromOtherThreadsWhileItsLoopRuns) {
  // From here on the client has a loop thread, and the workers share that same connection for
  // their blocking calls.
  Looping listening(client);
  std::vector<std::thread> workers;
  std::atomic<int> timed_out{0}, echoed{0};
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 5; ++i) {
        try {
          // The limits run from 20 to 23 ms against a sleep of 150 ms, so each of the 4 workers
          // should time out 5 times, 20 in all.
          client->call(NAME, PATH, IFACE, "Sleep", {std::uint32_t{150}}, 20 + w);
        } catch (const Error& e) {
          if (e.name() == "org.freedesktop.DBus.Error.NoReply") ++timed_out;
        }
        // The late answer to the abandoned Sleep must not be taken for this reply. Echoing the
        // worker's own number also shows that replies do not get mixed between threads.
        auto reply = client->call(NAME, PATH, IFACE, "Echo", {"w", w});
        if (reply.size() == 2 && reply[1].as_int32() == w) ++echoed;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(timed_out.load(), 20);
  EXPECT_EQ(echoed.load(), 20);
  // The loop's own thread still calls directly.
  std::promise<std::size_t> from_loop;
  // The callback runs on the loop thread and makes a blocking call there. That call must fetch its
  // own reply, because the loop cannot go on until the callback returns.
  client->call_async(NAME, PATH, IFACE, "Echo", {"x", 1}, 5000, [&](CallResult) {
    from_loop.set_value(client->call(NAME, PATH, IFACE, "Echo", {"y", 2}).size());
  });
  auto got = from_loop.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), 2u);
}

// Gathers the answers of calls made with call_async, and the thread each came on.
class Answers {
 public:
  // The key ties an answer to its call. The handler captures this, so the object must live until
  // the calls it was given to have been answered.
  CallHandler handler(int key) {
    return [this, key](CallResult result) {
      std::lock_guard lock(mu_);
      // Answers are appended, not replaced, so a second one for the same key stays visible.
      got_[key].push_back({std::move(result), std::this_thread::get_id()});
      cv_.notify_all();
    };
  }
  struct Answer {
    CallResult result;
    std::thread::id thread;
  };
  // Every answer of `key` once one has come (none after `limit`).
  std::vector<Answer> wait(int key, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    // Looking up a key with no answer yet creates an empty entry, which adds nothing to count.
    cv_.wait_for(lock, limit, [&] { return !got_[key].empty(); });
    return got_[key];
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [key, answers] : got_) n += answers.size();
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, std::vector<Answer>> got_;
};

TEST_F(BusTest, CallAsyncAnswersOnTheBusThread) {
  Looping listening(client);
  struct Case {
    const char* what;
    std::string destination, method;
    std::vector<Value> args;
    int timeout_ms;
    std::vector<Value> values;
    const char* error;  // its name, or none for a reply
    const char* text;   // the error's text, when it is ours
  };
  // The Sleep call comes last because its handler occupies the service for 1500 ms, and calls sent
  // after it would have to wait.
  const std::vector<Case> cases = {
      {"reply", NAME, "Echo", {"grüße", 42}, 5000, {"grüße", 42}, nullptr, nullptr},
      {"error reply",
       NAME,
       "Fail",
       {"named"},
       5000,
       {},
       "com.example.Error.Refused",
       "refused here"},
      {"unknown method",
       NAME,
       "Nothing",
       {},
       5000,
       {},
       "org.freedesktop.DBus.Error.UnknownMethod",
       nullptr},
      {"nobody owns the name",
       "com.example.Nobody",
       "Echo",
       {"x", 1},
       5000,
       {},
       "org.freedesktop.DBus.Error.ServiceUnknown",
       nullptr},
      {"timeout",
       NAME,
       "Sleep",
       {std::uint32_t{1500}},
       200,
       {},
       "org.freedesktop.DBus.Error.NoReply",
       nullptr},
  };
  Answers answers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Everything is sent before the first wait, and the index serves as the key, so answers may
    // come in another order than the calls.
    client->call_async(c.destination, PATH, IFACE, c.method, c.args, c.timeout_ms,
                       answers.handler(static_cast<int>(i)));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const auto got = answers.wait(static_cast<int>(i));
    ASSERT_EQ(got.size(), 1u);
    const CallResult& r = got[0].result;
    // The calls were made on the test thread, but the handlers must run on the client's loop
    // thread.
    EXPECT_EQ(got[0].thread, listening.loop.get_id());
    if (!c.error) {
      EXPECT_FALSE(r.error) << r.error->name() << ": " << r.error->what();
      EXPECT_EQ(r.values, c.values);
      continue;
    }
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->name(), c.error);
    // Only texts thrown by the test's own handler are compared; for the other errors the name is
    // enough.
    if (c.text) {
      EXPECT_STREQ(r.error->what(), c.text);
    }
    EXPECT_TRUE(r.values.empty());
  }
  // Each ran once: nothing more comes after the slowest.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(answers.count(), cases.size());
  // Bad names are refused before anything is sent, and nothing answers them.
  EXPECT_THROW(client->call_async("", PATH, IFACE, "Echo", {"x", 1}, 1000, answers.handler(99)),
               Error);
  EXPECT_THROW(
      client->call_async(NAME, "no/path", IFACE, "Echo", {"x", 1}, 1000, answers.handler(99)),
      Error);
  EXPECT_EQ(answers.count(), cases.size());
}

// The calls are all in flight together: the service answers none until the last has arrived,
// which calls that waited for their replies in turn would never reach.
TEST(CallAsync, ManyInFlightAtOnce) {
  test::PrivateBus bus;
  auto conn = Connection::open(bus.address());
  ASSERT_EQ(conn->request_name(NAME), RequestNameReply::primary_owner);
  constexpr int kCalls = 50;
  std::mutex mu;
  std::vector<std::shared_ptr<Reply>> held;
  conn->export_object(
      PATH,
      {Interface{
          IFACE,
          {Method{"Gate", {{"n", "i"}}, {{"n", "i"}}, [&](MethodCall& call) -> std::vector<Value> {
                    std::lock_guard lock(mu);
                    // Taking the reply for later lets the handler return without answering, so the
                    // loop can accept the next call.
                    held.push_back(call.later());
                    // The 50th arrival answers all the calls. Had the client sent one call and
                    // waited for it, the list would have stopped at 1 until the 10 s timeout.
                    if (held.size() == kCalls) {
                      for (auto& r : held) r->send({Value(7)});
                    }
                    return {};
                  }}}}});
  Looping service(conn);
  auto client = Connection::open(bus.address());
  Looping listening(client);
  Answers answers;
  for (int i = 0; i < kCalls; ++i) {
    client->call_async(NAME, PATH, IFACE, "Gate", {Value(i)}, 10000, answers.handler(i));
  }
  for (int i = 0; i < kCalls; ++i) {
    const auto got = answers.wait(i);
    ASSERT_EQ(got.size(), 1u) << i;
    ASSERT_FALSE(got[0].result.error) << i << ": " << got[0].result.error->what();
    EXPECT_EQ(got[0].result.values.at(0).as_int32(), 7);
  }
}

// A lost connection answers what is in flight; a call after it is refused at once.
TEST(CallAsync, ConnectionLost) {
  test::PrivateBus bus;
  auto conn = Connection::open(bus.address());
  ASSERT_EQ(conn->request_name(NAME), RequestNameReply::primary_owner);
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<std::shared_ptr<Reply>> never;  // held unanswered until the end
  conn->export_object(
      PATH, {Interface{IFACE, {Method{"Hold", {}, {}, [&](MethodCall& call) -> std::vector<Value> {
                                        std::lock_guard lock(mu);
                                        // The reply has to be kept: letting the last holder go
                                        // unanswered would itself send the caller an error.
                                        never.push_back(call.later());
                                        arrived.notify_all();
                                        return {};
                                      }}}}});
  // Held by pointer so that the test can end this loop at a chosen moment, before it releases the
  // unanswered replies.
  auto service = std::make_unique<Looping>(conn);
  auto client = Connection::open(bus.address());
  auto listening = std::make_unique<Looping>(client);
  Answers answers;
  client->call_async(NAME, PATH, IFACE, "Hold", {}, 60000, answers.handler(1));
  {
    std::unique_lock lock(mu);
    // The daemon may be killed only after the call has reached the service; before that it would
    // not be certain that the call was in flight.
    ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return !never.empty(); }));
  }
  ::kill(bus.pid(), SIGKILL);
  const auto in_flight = answers.wait(1);
  ASSERT_EQ(in_flight.size(), 1u);
  ASSERT_TRUE(in_flight[0].result.error);
  EXPECT_EQ(in_flight[0].result.error->name(), "org.freedesktop.DBus.Error.Disconnected");
  // Has to be read before listening is reset, as that destroys the thread object.
  EXPECT_EQ(in_flight[0].thread, listening->loop.get_id());
  listening.reset();  // its loop ends with the connection
  EXPECT_FALSE(client->connected());
  try {
    client->call_async(NAME, PATH, IFACE, "Hold", {}, 60000, answers.handler(2));
    ADD_FAILURE() << "sent on a lost connection";
  } catch (const Error& e) {
    EXPECT_EQ(e.name(), "org.freedesktop.DBus.Error.Disconnected");
  }
  std::this_thread::sleep_for(100ms);
  // One answer in total means that the first call was not answered twice and the refused one not
  // at all.
  EXPECT_EQ(answers.count(), 1u);
  // The loop is joined first, so no handler can touch the list while the held replies are let go.
  service.reset();
  std::lock_guard lock(mu);
  never.clear();
}

TEST_F(BusTest, SignalsArriveInOrderFromWorkerThreads) {
  Inbox inbox;
  // An empty sender matches signals from anyone. The inbox is declared before the Looping, so the
  // loop has been joined by the time the inbox is destroyed.
  client->subscribe({"", PATH, IFACE, "Changed"}, [&](const Message& m) { inbox.push(m); });
  Looping listening(client);
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // All four workers send on the one service connection, which has its own loop running at
        // the same time.
        service->conn->emit_signal(PATH, IFACE, "Changed", {std::to_string(t), std::to_string(i)});
      }
    });
  }
  for (auto& w : workers) w.join();
  auto got = inbox.wait_for(kThreads * kEach);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  // Holds the next number expected from each worker. Workers may interleave freely, but each one's
  // own signals must come as 0, 1, 2 and so on, with none lost or repeated.
  std::vector<int> next(kThreads, 0);
  for (const auto& m : got) {
    // A signal carries the unique name of its sender, not the well-known name it owns.
    EXPECT_EQ(m.sender, service->conn->unique_name());
    int t = std::stoi(m.args[0].as_string());
    EXPECT_EQ(std::stoi(m.args[1].as_string()), next[t]++);
  }
}

TEST_F(BusTest, TextsAreRepairedBeforeSending) {
  Inbox inbox;
  client->subscribe({"", PATH, IFACE, "Changed"}, [&](const Message& m) { inbox.push(m); });
  Looping listening(client);
  // The first literal is split because a hex escape would otherwise swallow the b that follows.
  // The explicit length of 3 keeps the NUL inside the second string.
  service->conn->emit_signal(PATH, IFACE, "Changed",
                             {std::string("a\xff"
                                          "b",
                                          3),
                              std::string("x\0y", 3)});
  auto got = inbox.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  // The bad byte becomes U+FFFD, three bytes in UTF-8, so this text grows from 3 bytes to 5.
  EXPECT_EQ(got[0].args[0].as_string(),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(got[0].args[1].as_string(), "x\xEF\xBF\xBDy");
}

TEST_F(BusTest, BadSignalsAreRefusedNotFatal) {
  auto& conn = *service->conn;
  // Changed is declared with two arguments, so a single one is refused before it goes out.
  EXPECT_THROW(conn.emit_signal(PATH, IFACE, "Changed", {"only one"}), Error);
  EXPECT_THROW(conn.emit_signal("not a path", IFACE, "Changed", {"a", "b"}), Error);
  EXPECT_THROW(conn.emit_signal(PATH, "no dots", "Changed", {"a", "b"}), Error);
  // Here the fault is inside an argument: a path with an empty element is malformed even though
  // the signal's own path is fine.
  EXPECT_THROW(conn.emit_signal(PATH, IFACE, "Changed", {"a", Value(ObjectPath{"bad//path"})}),
               Error);
  EXPECT_THROW(client->call("", PATH, IFACE, "Echo", {"x", 1}), Error);
}

TEST_F(BusTest, NameOwnership) {
  auto other = Connection::open(bus.address());
  // Without flags a second claimant is put in the queue behind the owner; with the flag below it
  // is told that the name exists.
  EXPECT_EQ(other->request_name(NAME), RequestNameReply::in_queue);
  EXPECT_EQ(other->request_name(NAME, 4 /* DBUS_NAME_FLAG_DO_NOT_QUEUE */),
            RequestNameReply::exists);
  EXPECT_EQ(service->conn->request_name(NAME), RequestNameReply::already_owner);
  EXPECT_TRUE(client->name_has_owner(NAME));
  // The bus answers for the owner of the name, and that is the service connection in this very
  // process.
  EXPECT_EQ(client->get_connection_unix_user(NAME), getuid());
}

TEST_F(BusTest, ValuesRoundTrip) {
  // Echo a variety of types through a method that returns its arguments as they came.
  auto conn = service->conn;
  // Picks values that a narrower or wrongly signed type would spoil: 65000 does not fit int16, -1
  // shifted by 40 needs 64 bits, and 1 shifted by 63 exceeds int64. The empty array must still
  // carry its element type.
  const std::vector<Value> values = {
      Value::byte(200),
      Value(true),
      Value::int16(-3),
      Value::uint16(65000),
      Value(std::int64_t{-1} << 40),
      Value(std::uint64_t{1} << 63),
      Value(2.5),
      Value(ObjectPath{"/a/b"}),
      Value(Signature{"a{sv}"}),
      Value(std::vector<std::string>{"x", "y"}),
      Value::array("(uso)",
                   {Value::structure({std::uint32_t{1000}, "ann", Value(ObjectPath{"/u/1000"})})}),
      Value::array("{sv}", {Value::dict_entry("k", Value::variant(7))}),
      Value::array("s", {}),
  };
  // Adds a second object from the test thread while the service's loop is already running.
  conn->export_object(
      "/com/example/Echo",
      {Interface{
          "com.example.Echo",
          {Method{"All", {{"v", "av"}}, {{"v", "av"}}, [](MethodCall& c) { return c.args(); }}}}});
  std::vector<Value> wrapped;
  // All elements of a D-Bus array share one type, so each value is wrapped in a variant to fit
  // into an array of variants.
  for (const auto& v : values) wrapped.push_back(Value::variant(v));
  auto reply = client->call(NAME, "/com/example/Echo", "com.example.Echo", "All",
                            {Value::array("v", wrapped)});
  ASSERT_EQ(reply.size(), 1u);
  ASSERT_EQ(reply[0].items().size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Takes the variant off again before comparing with the value that went in.
    EXPECT_EQ(reply[0].items()[i].inner(), values[i]) << values[i].signature();
  }
}

TEST(BusText, RepairsWhatLibdbusWouldRefuse) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // Repair works byte by byte, not once per broken sequence: the four bytes above U+10FFFF give
  // four replacements, 12 bytes in all. NUL is valid UTF-8 but cannot appear in a D-Bus string, so
  // it is replaced as well.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"中文 ok", "中文 ok"},
      {"\xEF\xBF\xBE", "\xEF\xBF\xBE"},     // a noncharacter is still valid text
      {"a\xE4\xB8", "a" + R + R},           // cut multi-byte character
      {"\xC0\x80", R + R},                  // overlong NUL
      {"\xED\xA0\x80", R + R + R},          // encoded surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {std::string("\0", 1), R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bus_text(c.in), c.out) << c.in;
  }
}

// A handler that answers later, from another thread, leaves the bus thread free meanwhile.
TEST(LaterReply, AnsweredFromAnyThread) {
  test::PrivateBus bus;
  auto conn = Connection::open(bus.address());
  ASSERT_EQ(conn->request_name(NAME), RequestNameReply::primary_owner);
  conn->export_object(
      PATH, {Interface{IFACE,
                       {Method{"Later",
                               {{"how", "s"}},
                               {{"n", "i"}},
                               [](MethodCall& call) -> std::vector<Value> {
                                 // Copied out of the call, because the detached thread still needs
                                 // it after the handler has returned.
                                 const std::string how = call.args()[0].as_string();
                                 // Taken before the throw below, which shows that an exception
                                 // still answers the call after the handler has asked to reply
                                 // later.
                                 auto reply = call.later();
                                 if (how == "throw")
                                   throw Error("com.example.Error.Early", "early");
                                 // The thread holds its own copy of the shared reply. Once the
                                 // handler returns, the end of this lambda decides when an
                                 // unanswered reply is dropped.
                                 std::thread([reply, how] {
                                   std::this_thread::sleep_for(300ms);
                                   if (how == "answer") reply->send({Value(std::int32_t{42})});
                                   // The method declares an int32 result, so this string is not
                                   // delivered and the caller gets ERROR_FAILED.
                                   if (how == "wrong type") reply->send({Value("text")});
                                   if (how == "fail") reply->fail("com.example.Error.Late", "late");
                                   // The first answer counts: the caller sees 1, and the second
                                   // send changes nothing.
                                   if (how == "twice") {
                                     reply->send({Value(std::int32_t{1})});
                                     reply->send({Value(std::int32_t{2})});
                                   }
                                   // "drop": the last holder lets go unanswered
                                 }).detach();
                                 // Once later has been called the returned value is ignored; it
                                 // would not even match the declared int32.
                                 return {Value("not sent")};
                               }},
                        Method{"Now", {}, {{"n", "i"}}, [](MethodCall&) -> std::vector<Value> {
                                 return {Value(std::int32_t{7})};
                               }}}}});
  Looping service(conn);
  auto client = Connection::open(bus.address());
  // Each row sets either value or error, and the checks below fail if the call ends the other way.
  struct Row {
    const char* how;
    std::optional<int> value;
    const char* error;
  };
  const Row rows[] = {
      {"answer", 42, nullptr},
      {"twice", 1, nullptr},
      {"wrong type", std::nullopt, ERROR_FAILED},
      {"fail", std::nullopt, "com.example.Error.Late"},
      {"drop", std::nullopt, ERROR_FAILED},
      {"throw", std::nullopt, "com.example.Error.Early"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.how);
    // The blocking call needs a thread of its own, so that the test thread can measure the service
    // meanwhile.
    auto pending = std::async(std::launch::async, [&] {
      return client->call(NAME, PATH, IFACE, "Later", {Value(row.how)});
    });
    // Meanwhile the service answers another caller at once.
    auto other = Connection::open(bus.address());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(other->call(NAME, PATH, IFACE, "Now").at(0).as_int32(), 7);
    // The limit lies below the 300 ms delay of the late answer, so a service held up for that
    // whole delay would miss it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
    try {
      const auto reply = pending.get();
      ASSERT_TRUE(row.value);
      EXPECT_EQ(reply.at(0).as_int32(), *row.value);
    } catch (const Error& e) {
      ASSERT_TRUE(row.error) << e.name() << ": " << e.what();
      EXPECT_EQ(e.name(), row.error);
    }
  }
}

TEST(BusAddress, SystemFollowsTheEnvironment) {
  test::PrivateBus first;
  auto a = Connection::system();
  EXPECT_EQ(a->address(), first.address());
  // While the address stays the same, repeated calls hand out the same shared connection.
  EXPECT_EQ(Connection::system(), a);
  {
    // While this inner bus exists, system must lead to it; once the scope ends, the first bus has
    // to be found again.
    test::PrivateBus second;
    auto b = Connection::system();
    EXPECT_EQ(b->address(), second.address());
    EXPECT_TRUE(b->connected());
  }
  EXPECT_EQ(Connection::system()->address(), first.address());
}

TEST(BusAddress, NoDaemonIsAnError) {
  // A missing socket file is refused before the bus library loads, with the library's own error;
  // a socket file with nobody behind it is refused by the library.
  const std::string missing = "/nonexistent/velm-bus.sock";
  try {
    Connection::open("unix:path=" + missing);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.name(), "org.freedesktop.DBus.Error.FileNotFound");
    EXPECT_EQ(std::string(e.what()),
              "Failed to connect to socket " + missing + ": No such file or directory");
  }
  test::TempDir dir("velm-bus-stale");
  const std::string stale = (dir.path() / "stale.sock").string();
  // Leaves an ordinary file at the path, so a check for existence passes and the refusal has to
  // come from the attempt to connect.
  std::ofstream(stale).put('x');
  EXPECT_THROW(Connection::open("unix:path=" + stale), Error);
}

// Searches the kernel's list of files mapped into this process, so it also finds a library loaded
// at run time. If the list cannot be opened the answer is false.
bool library_mapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("libdbus-1.so") != std::string::npos) return true;
  }
  return false;
}

// Prints whether libdbus-1 is in the process at start, after a refused missing socket, and
// after a call on the bus at args[0].
VELM_FRESH_CASE(library_on_first_use) {
  std::printf("start %d\n", library_mapped());
  try {
    // The error itself is checked elsewhere; what counts here is whether the attempt brought the
    // library in.
    Connection::open("unix:path=/nonexistent/velm-bus.sock");
  } catch (const Error&) {
  }
  std::printf("missing socket %d\n", library_mapped());
  auto bus = Connection::open(args.at(0));
  // The daemon owns this name itself, so a working call gives 1 without any service on the bus.
  std::printf("bus %d %d\n", library_mapped(), bus->name_has_owner("org.freedesktop.DBus"));
  return 0;
}

TEST(BusLibrary, LoadsOnFirstUseOnly) {
  test::PrivateBus bus;
  // Needs a fresh process, because other tests in this one may already have loaded the library and
  // the first line would then read 1. The bus stays in the parent, and its address is passed as an
  // argument.
  const auto [status, out] = test::run_fresh("library_on_first_use", {bus.address()});
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "start 0\nmissing socket 0\nbus 1 1\n");
}

}  // namespace
}  // namespace velm::dbus
