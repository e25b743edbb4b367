#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "common/shell/ICommand.h"

namespace {

using namespace cc::shell;

// A registry as a shell would keep it: a command stays reachable while its handle lives.
struct MapRegistry : ICommandRegistry {
  std::map<std::string, std::shared_ptr<ICommand>> commands;

  struct Handle : ICommandRegistration {
    MapRegistry* registry;
    std::string name;
    Handle(MapRegistry* r, std::string n) : registry(r), name(std::move(n)) {}
    // Taking the name out here ties the command's presence to the handle, so the registry has to
    // outlive its handles.
    ~Handle() override { registry->commands.erase(name); }
  };

  std::unique_ptr<ICommandRegistration> registerCommand(const std::string& name,
                                                        std::shared_ptr<ICommand> command) override {
    commands[name] = std::move(command);
    return std::make_unique<Handle>(this, name);
  }
};

struct StringView : IShellView {
  std::string text;
  void print(const char* format, ...) override {
    // One call to print keeps at most 255 characters; longer output is cut by vsnprintf.
    char buf[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    text += buf;
  }
};

struct Echo : ICommand {
  void execute(const CommandArguments& arguments, IShellView& view, IShellMenu*) override {
    // The argument is passed as data for %s, never as the format, so a word such as %n comes out
    // unchanged.
    for (size_t i = 0; i < arguments.count(); ++i) view.print("%s;", arguments.at(i).c_str());
  }
  void argumentAssistance(const CommandArguments&, std::vector<std::string>& words) override {
    words.push_back("any");
  }
  std::string shortDescription() override { return "echo"; }
  std::string help() override { return "echo words"; }
};

// at() accepts an index past the end and gives an empty string, so commands can read optional
// arguments without checking count() first.
TEST(Shell, ArgumentsPastTheLastWordAreEmpty) {
  CommandArguments args({"read", "1"});
  EXPECT_EQ(args.count(), 2u);
  EXPECT_EQ(args.at(1), "1");
  EXPECT_EQ(args.at(2), "");
  EXPECT_EQ(CommandArguments().at(0), "");
}

TEST(Shell, CommandsAreReachableOnlyOnceARegistryIsInstalled) {
  // Holds only if nothing in this process has installed a registry before.
  EXPECT_EQ(CommandRegistry::get(), nullptr);
  auto owned = std::make_unique<MapRegistry>();
  // Ownership passes to install() below; this plain pointer keeps the map within the test's reach.
  MapRegistry* registry = owned.get();
  CommandRegistry::install(std::move(owned));
  ASSERT_EQ(CommandRegistry::get(), registry);
  {
    auto handle = CommandRegistry::get()->registerCommand("echo", std::make_shared<Echo>());
    StringView view;
    registry->commands.at("echo")->execute(CommandArguments({"a", "%n"}), view, nullptr);
    EXPECT_EQ(view.text, "a;%n;");
  }
  EXPECT_TRUE(registry->commands.empty());
}

}  // namespace
