// Diagnostic shell commands: what a command gets when it runs, where it prints, and the registry
// that makes commands reachable from a shell.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace cc::shell {

// The parsed words of one command call.
class CommandArguments {
 public:
  CommandArguments() = default;
  explicit CommandArguments(std::vector<std::string> words) : words_(std::move(words)) {}

  std::size_t count() const { return words_.size(); }
  // The word at the index; empty past the last one.
  std::string at(std::size_t index) const;

 private:
  std::vector<std::string> words_;
};

class IShellView {
 public:
  virtual ~IShellView() = default;
  virtual void print(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

// The menu a command runs from; handed through to the command.
class IShellMenu {
 public:
  virtual ~IShellMenu() = default;
};

class ICommand {
 public:
  virtual ~ICommand() = default;
  virtual void execute(const CommandArguments& arguments, IShellView& view, IShellMenu* menu) = 0;
  // Appends the words that may follow the given ones.
  virtual void argumentAssistance(const CommandArguments& arguments, std::vector<std::string>& words) = 0;
  virtual std::string shortDescription() = 0;
  virtual std::string help() = 0;
};

// Kept by whoever registered a command; the command stays registered while it lives.
class ICommandRegistration {
 public:
  virtual ~ICommandRegistration() = default;
};

class ICommandRegistry {
 public:
  virtual ~ICommandRegistry() = default;
  virtual std::unique_ptr<ICommandRegistration> registerCommand(const std::string& name,
                                                                std::shared_ptr<ICommand> command) = 0;
};

// The shell's registry for the whole program: null until a shell installs one.
class CommandRegistry {
 public:
  static ICommandRegistry* get();
  // Installed once, by the shell at start-up; the holder owns it until program exit.
  static void install(std::unique_ptr<ICommandRegistry> registry);
};

}  // namespace cc::shell
