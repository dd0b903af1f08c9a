#include "obs/thread.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "obs/worker.h"

namespace ferntile::obs {

std::chrono::seconds next_delay(std::chrono::seconds delay) { return std::min(delay * 2, MAX_DELAY); }

// ---- inbox and arrivals ----

rt::Task<void> Worker::forward(rt::Receiver<Command> inbox) {
  for (;;) {
    auto cmd = co_await inbox.recv();
    if (!cmd) {
      inbox_closed_ = true;
      wake_.notify();
      co_return;
    }
    commands_.push_back(std::move(*cmd));
    wake_.notify();
  }
}

rt::Task<void> Worker::wait(const Connection* conn, bool commands, std::optional<Clock::time_point> deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (inbox_closed_) {
      throw Stopped{};
    }
    if (commands && !commands_.empty()) {
      co_return;
    }
    if (conn != nullptr && (!conn->frames.empty() || conn->ended)) {
      co_return;
    }
    if (deadline && Clock::now() >= *deadline) {
      co_return;
    }
    // The wake-up only says "look again": what arrived stays in its queue, so
    // nothing is lost when the timer wins the race.
    if (deadline) {
      timer.expires_at(*deadline);
      co_await (wake_.wait() || timer.async_wait(asio::use_awaitable));
    } else {
      co_await wake_.wait();
    }
  }
}

Command Worker::take_command() {
  Command c = std::move(commands_.front());
  commands_.pop_front();
  return c;
}

// ---- the thread loop ----

rt::Task<void> Worker::run(rt::Receiver<Command> inbox) {
  asio::co_spawn(co_await asio::this_coro::executor, forward(std::move(inbox)), asio::detached);
  try {
    for (;;) {
      if (!settings_) {
        co_await wait(nullptr, true, std::nullopt);
        handle_offline(take_command(), NOT_CONFIGURED);
        continue;
      }
      auto attempt = co_await connect(*settings_);
      if (auto* conn = std::get_if<std::shared_ptr<Connection>>(&attempt)) {
        tried_for_press_ = false;
        bool was_up = false;
        RunEnd end = co_await run_connected(**conn, was_up);
        drop(**conn);
        if (!end.failure) {
          delay_ = FIRST_DELAY;  // new settings: connect with them at once
          continue;
        }
        report_failure(*end.failure);
        // Only a connection that was up starts the schedule again; one that
        // fails before its first refresh is one more failed attempt.
        if (was_up) {
          delay_ = FIRST_DELAY;
        }
      } else {
        report_failure(std::get<Failure>(attempt));
      }
      co_await back_off();
    }
  } catch (const Stopped&) {
  }
}

rt::Task<void> Worker::back_off() {
  const auto this_wait = delay_;
  auto deadline = Clock::now() + delay_;
  delay_ = next_delay(delay_);
  for (;;) {
    co_await wait(nullptr, true, deadline);
    if (commands_.empty()) {
      tried_for_press_ = false;
      co_return;  // time to try again
    }
    // Someone wants OBS now: try at once rather than make them wait out the
    // delay, without counting it as one of the schedule's attempts.
    const bool press = std::holds_alternative<Action>(commands_.front()) || std::holds_alternative<Slide>(commands_.front());
    if (press && !tried_for_press_) {
      tried_for_press_ = true;
      delay_ = this_wait;
      co_return;
    }
    Command cmd = take_command();
    if (auto* cfg = std::get_if<Config>(&cmd)) {
      if (read_settings(cfg->config)) {
        delay_ = FIRST_DELAY;
        co_return;
      }
      continue;
    }
    handle_offline(std::move(cmd), NOT_CONNECTED);
  }
}

// ---- not connected ----

bool Worker::read_settings(const rt::Json& config) {
  auto next = settings_from(config);
  watched_ = watched_from(config);
  bool changed = next != settings_;
  if (changed) {
    // Gone: off. New or different: the pages see the attempt under way
    // instead of the last one's outcome.
    status_ = Status{};
    status_.state = next ? State::Connecting : State::Off;
    push_status();
  }
  settings_ = std::move(next);
  return changed;
}

void Worker::handle_offline(Command cmd, const char* text) {
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Config>) {
          read_settings(c.config);
        } else if constexpr (std::is_same_v<T, Push>) {
          out_.channel->ext_send(c.target, status_json(status_));
        } else if constexpr (std::is_same_v<T, Action> || std::is_same_v<T, Slide>) {
          toast(c.target, text);
        } else if constexpr (std::is_same_v<T, Api>) {
          if (c.op == "status") {
            reply_api(c.req_id, 200, status_json(status_));
          } else {
            reply_api(c.req_id, 503, {{"error", text}});
          }
        }
      },
      cmd);
}

void Worker::report_failure(const Failure& f) {
  out_.diag(fmt::format("OBS: {}", f.error.message));
  status_ = Status{};
  status_.state = State::Failed;
  status_.reason = f.reason;
  status_.error = f.error.message;
  push_status();
}

void Worker::push_status() {
  if (last_pushed_ && *last_pushed_ == status_) {
    return;
  }
  rt::Json payload = status_json(status_);
  out_.channel->ext_send("mobiles", payload);
  out_.channel->ext_send("host", std::move(payload));
  last_pushed_ = status_;
}

void Worker::reply_api(const rt::Json& req_id, int status, rt::Json body) {
  (void)out_.channel->write_api_response(req_id, status, std::move(body));
}

void Worker::toast(const std::string& target, const std::string& text) {
  out_.channel->ext_send(target, {{"kind", "toast"}, {"text", text}});
}

// ---- the thread ----

struct Thread::Inner {
  // Declared before the io_context: the coroutine frames that the context
  // destroys at its end still point at the worker.
  std::function<void(const std::string&)> diag;
  Worker worker;
  asio::io_context io{1};
  std::atomic<bool> finished{false};
  std::thread th;
  explicit Inner(Output out) : diag(out.diag), worker(std::move(out)) {}
};

Thread::Thread(std::unique_ptr<Inner> inner, Sender tx) : sender(std::move(tx)), inner_(std::move(inner)) {}
Thread::Thread(Thread&&) noexcept = default;
Thread& Thread::operator=(Thread&&) noexcept = default;

Thread::~Thread() {
  if (!inner_) {
    return;
  }
  sender.reset();
  inner_->io.stop();
  if (inner_->th.joinable()) {
    inner_->th.join();
  }
}

void Thread::detach() {
  if (inner_) {
    inner_->th.detach();
    (void)inner_.release();  // left to the end of the process: the thread may still use it
  }
}

bool Thread::finished() const { return !inner_ || inner_->finished.load(); }

Thread start_thread(Output out) {
  auto inner = std::make_unique<Thread::Inner>(std::move(out));
  auto [tx, rx] = rt::unbounded<Command>();
  Thread::Inner* in = inner.get();
  asio::co_spawn(in->io, in->worker.run(std::move(rx)), [in](std::exception_ptr ep) {
    in->finished = true;
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        in->diag(fmt::format("OBS: {}", e.what()));
      }
    }
    in->io.stop();
  });
  in->th = std::thread([in] { in->io.run(); });
  return Thread(std::move(inner), std::move(tx));
}

}  // namespace ferntile::obs
