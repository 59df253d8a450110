// sablewick-hotkey-monitor: the dictation chord monitor and the one-shot paste, text-field
// context, activate and frontmost-application commands. Results are single lines on standard
// output; an unusable command line is "Invalid arguments" on standard error with status 2.
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "HotkeyMonitor/DictationHotkeyMonitor.h"
#include "HotkeyMonitor/HelperMode.h"
#include "HotkeyMonitor/OutputLine.h"
#include "HotkeyMonitor/PasteService.h"

namespace {

using sablewick::HelperMode;

constexpr int kInvalidArgumentsStatus = 2;
// Ends text-field-context when there is no context to give; nothing is printed, so the status
// alone tells the caller.
constexpr int kNoTextFieldContextStatus = 1;

int run(const HelperMode& mode) {
  // The command is picked at compile time by the type of the alternative held. The last branch
  // takes whatever the others do not name, so a new alternative in HelperMode would compile and
  // act as the frontmost query unless it gets a branch of its own.
  return std::visit(
      [](const auto& request) -> int {
        using Request = std::decay_t<decltype(request)>;
        sablewick::PasteService service;
        if constexpr (std::is_same_v<Request, HelperMode::Monitor>) {
          sablewick::runMonitor(request.flags);
        } else if constexpr (std::is_same_v<Request, HelperMode::Activate>) {
          service.activate(request.bundleId);
        } else if constexpr (std::is_same_v<Request, HelperMode::Paste>) {
          sablewick::PasteOutcome outcome = service.paste(request.text, request.targetBundleId);
          // The outcome goes out as text only: a paste that ends as "clipboard-only" still exits
          // with 0.
          sablewick::writeOutputLine(outcome.rawValue());
        } else if constexpr (std::is_same_v<Request, HelperMode::TextFieldContext>) {
          std::optional<sablewick::TextFieldContext> context =
              service.textFieldContext(request.bundleId);
          if (!context) return kNoTextFieldContextStatus;
          sablewick::writeOutputLine(context->json());
        } else {
          // An absent id prints nothing, while an empty id prints an empty line; both exit with 0.
          if (std::optional<std::string> bundleId = service.frontmostBundleId()) {
            sablewick::writeOutputLine(*bundleId);
          }
        }
        return 0;
      },
      mode.value());
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is kept, so parse receives the program name ahead of the command.
  const std::vector<std::string> arguments(argv, argv + argc);
  std::optional<HelperMode> mode = HelperMode::parse(arguments);
  if (!mode) {
    std::fputs("Invalid arguments\n", stderr);
    return kInvalidArgumentsStatus;
  }
  return run(*mode);
}
