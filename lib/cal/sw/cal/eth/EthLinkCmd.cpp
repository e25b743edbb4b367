/*
 * Turns one typed shell line into a single call of the simulation callback. Words are taken in
 * order: a port first when the command was built for several ports, then the sub-command, then its
 * arguments. A line that fails a check prints a message and returns before the callback runs, so
 * it changes no counter. One name table serves both the lookup and the help text, which keeps the
 * two in step.
 */
#include "cal/eth/EthLinkCmd.h"

#include <sstream>

namespace cal {

namespace {

struct DiagnosticName {
  std::string name;
  uint8_t key;
};

const DiagnosticName kNames[28] = {
    {"rxOctets", 0},
    {"rxUnicastPackets", 1},
    {"rxMulticastPackets", 2},
    {"rxBroadcastPackets", 3},
    {"rxNonnicastPackets", 4},
    {"rxAllPackets", 5},
    {"rxDiscardedPackets", 6},
    {"rxErrors", 7},
    {"rxInternalErrors", 8},
    {"rxAlignmentErrors", 9},
    {"rxFcsErrors", 10},
    {"rxOversizeErrors", 11},
    {"rxSymbolErrors", 12},
    {"txOctets", 13},
    {"txUnicastPackets", 14},
    {"txMulticastPackets", 15},
    {"txBroadcastPackets", 16},
    {"txNonunicastPackets", 17},
    {"txAllPackets", 18},
    {"txDiscardedPackets", 19},
    {"txErrors", 20},
    {"txInternalErrors", 21},
    {"txDeferred", 22},
    {"txSingleCollision", 23},
    {"txMultiCollisions", 24},
    {"txLateCollisions", 25},
    {"txExcessiveCollisions", 26},
    {"txCarriersenseErrors", 27},
};

// Key passed along with resetall, which names no counter; it lies outside the table's range of 0
// to 27.
constexpr uint8_t kAllKeys = 56;

// Only plain decimal digits: a stream alone would take "-1" (wrapped) and stop quietly at "5abc".
bool parseIncrement(const std::string& text, uint64_t& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  std::istringstream in(text);
  in >> value;
  // The stream reaches eof because the digits run to the end of the text; fail catches overflow,
  // so 18446744073709551616, one past the largest uint64_t, is refused.
  return !in.fail() && in.eof();
}

}  // namespace

std::string EthLinkCmd::shortDescription() {
  return multiPort_ ? "Simulates Diagnostic counts for a given port in the Ethernet Interface"
                    : "Simulates Diagnostic counts for Ethernet Interface";
}

std::string EthLinkCmd::help() {
  std::string text = shortDescription();
  if (multiPort_) text += "\r\nSpecify port ==> port values are cpu/1/2";
  text +=
      "\r\nSpecify a sub-command followed by its own set of arguments\r\n\t 'inc' <arg1> <arg2>\r\n\t\t\t==> arg1: "
      "name of the Diagnostic\r\n\t\t\t==> arg2: value of increment\r\n\t 'reset' <arg1> ==> arg1: name of the "
      "Diagnostic\r\n\t 'resetall' ==> no arguments\r\n\t supported diagnostics are,";
  for (const auto& n : kNames) text += "\r\n\t\t" + n.name;
  return text;
}

void EthLinkCmd::execute(const cc::shell::CommandArguments& arguments, cc::shell::IShellView& view,
                         cc::shell::IShellMenu*) {
  // Goes through "%s" because the text can echo what the user typed, and a percent sign in it
  // would otherwise be read as a format.
  auto say = [&view](const std::string& text) { view.print("%s", text.c_str()); };
  if (arguments.count() == 0) {
    say("Invalid number of arguments." + help());
    return;
  }
  uint8_t port = 0;
  std::size_t first = 0;
  if (multiPort_) {
    const std::string word = arguments.at(0);
    if (word == "cpu") port = 0;
    else if (word == "1") port = 1;
    else if (word == "2") port = 2;
    else {
      say("Invalid port: " + word);
      return;
    }
    first = 1;
  }
  // Guards the unsigned subtraction below: with a port and nothing after it, count and first are
  // both 1 and the result would wrap.
  if (arguments.count() <= first) {
    say("Invalid subcommand or number of arguments." + help());
    return;
  }
  const std::string sub = arguments.at(first);
  // Words after the sub-command: "1 inc rxOctets 5" has count 4 and first 1, so further is 2.
  const std::size_t further = arguments.count() - first - 1;
  uint64_t value = 0;
  uint8_t operation;
  if (sub == "inc" && further == 2) {
    operation = 0;
    // The value is checked before the name, so a line with both wrong reports the value.
    const std::string text = arguments.at(first + 2);
    if (!parseIncrement(text, value)) {
      say("Invalid increment value: " + text);
      return;
    }
  } else if (sub == "reset" && further == 1) {
    operation = 1;
  } else if (sub == "resetall" && further == 0) {
    operation = 2;
  } else {
    say("Invalid subcommand or number of arguments." + help());
    return;
  }
  uint8_t key = kAllKeys;
  if (operation != 2) {
    const std::string name = arguments.at(first + 1);
    const DiagnosticName* found = nullptr;
    for (const auto& n : kNames) {
      if (n.name == name) found = &n;
    }
    if (!found || found->key > 55) {
      say("Invalid diagnostic name: " + name);
      return;
    }
    key = found->key;
  }
  const bool done = simulation_(operation, key, port, value);
  say(sub + (done ? " succeeded" : " failed"));
}

}  // namespace cal
