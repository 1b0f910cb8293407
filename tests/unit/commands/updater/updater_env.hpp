#pragma once
// A temporary HOME and tool root, short time limits, captured events and a
// recorded (never real) exit for the updater's tests.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/command.hpp"
#include "commands/updater/updater.hpp"
#include "core/app_exit.hpp"
#include "core/events.hpp"
#include "unit/core/runner_env.hpp"

namespace marlune::testing {

struct CapturedEvent {
  std::string name;
  nlohmann::json payload;
  std::chrono::steady_clock::time_point at;
  std::string raw;  // the payload as sent, keys in their order
};

// Polls `done` until it holds or `limit` passes; whether it held. For waiting
// on an event that must come, never as proof that something did not happen.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class UpdaterEnv : public RunnerEnv {
 protected:
  void SetUp() override {
    RunnerEnv::SetUp();
    updater::NetSettings s;
    s.check_timeout = std::chrono::milliseconds(3000);
    s.download_timeout = std::chrono::milliseconds(10000);
    updater::set_net_settings_for_tests(s);
    updater::reset_run_state_for_tests();
    (void)updater::cancel_update(command::Args("cancel_update", nlohmann::json::object()));
    events::set_sink([this](std::string_view name, std::string payload) {
      std::lock_guard lk(events_mu_);
      events_.push_back({std::string(name), nlohmann::json::parse(payload), std::chrono::steady_clock::now(), payload});
    });
    app_exit::set_test_handler([this](int code) {
      std::lock_guard lk(events_mu_);
      exit_codes_.push_back(code);
    });
  }
  void TearDown() override {
    events::set_sink(nullptr);
    app_exit::set_test_handler(nullptr);
    updater::set_net_settings_for_tests(std::nullopt);
    updater::reset_run_state_for_tests();
    RunnerEnv::TearDown();
  }

  static command::Reply call(command::Reply (*body)(const command::Args&), const char* name,
                             nlohmann::json args = nlohmann::json::object()) {
    return body(command::Args(name, std::move(args)));
  }
  std::vector<CapturedEvent> events() {
    std::lock_guard lk(events_mu_);
    return events_;
  }
  std::vector<int> exit_codes() {
    std::lock_guard lk(events_mu_);
    return exit_codes_;
  }
  std::string config_path() const { return home_ + "/.brimhold/marlune_config.json"; }

 private:
  std::mutex events_mu_;
  std::vector<CapturedEvent> events_;
  std::vector<int> exit_codes_;
};

}  // namespace marlune::testing
