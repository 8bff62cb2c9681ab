// ctl_main.cpp -- notify-relayctl's start: the command line read, and the command run
#include <iostream>
#include <string_view>
#include <vector>

#include "base/stack_thread.hpp"
#include "ctl/arguments.hpp"
#include "ctl/offline_check.hpp"
#include "ctl/online_check.hpp"
#include "ctl/queue_commands.hpp"
#include "ctl/test_messages.hpp"

namespace {

// Help is answered before the config is touched, so it works where no config exists. The other
// verbs all load it first.
int run(const ctl::Command& c) {
  if (c.verb == ctl::Verb::Help) {
    std::cout << ctl::kUsage;
    return 0;
  }
  ctl::CheckedConfig checked = ctl::CheckOffline(c.configPath);
  if (c.verb == ctl::Verb::Check) {
    for (const std::string& f : checked.findings) std::cout << f << "\n";
    // Offline findings end the check here, so the Bot API is asked only about a config that has
    // none.
    if (!checked.findings.empty()) return 1;
    if (c.online) return ctl::RunOnlineCheck(checked.config);
    std::cout << c.configPath << ": no findings\n";
    return 0;
  }
  // Test and queue commands stop only on a config the relay would refuse; lesser findings do not
  // hold them back. CheckOffline puts the refusal first, so front() is the reason.
  if (!checked.usable) {
    std::cout << checked.findings.front() << "\n";
    return 1;
  }
  if (c.verb == ctl::Verb::Test) return ctl::RunTestMessages(checked.config, c.route);
  return ctl::RunQueueCommand(c, checked.config);
}

}  // namespace

int main(int argc, char** argv) {
  // With an argc of 0 there is no program name to skip, and the range stays empty.
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto parsed = ctl::ParseArguments(args);
  if (const auto* e = std::get_if<ctl::UsageError>(&parsed)) {
    std::cerr << "notify-relayctl: " << e->message << "\nTry 'notify-relayctl --help'.\n";
    return 2;
  }
  int status = 1;
  // config.json may nest as deep as the relay allows, which its own stack is sized for.
  StackThread reading([&] { status = run(std::get<ctl::Command>(parsed)); });
  // `status` is written on the other thread and lives on this stack, so it may be read only after
  // the join.
  reading.Join();
  return status;
}
