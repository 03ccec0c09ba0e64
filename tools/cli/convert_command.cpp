// convert: a recording of the layout before (format 1) written anew in the
// current format (docs/recording-format.md), so that it opens as every
// recording does. The new file is never one that exists; a file of the
// current format is left as it is.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "commands.h"
#include "recording/convert.h"
#include "tools/terminal.h"

using tarvo::recording::convert_format1;
using tarvo::recording::recording_format;
using tarvo::recording::RecordingFormat;

namespace tarvo::cli {
namespace {

struct ConvertOptions {
  std::string from;
  std::string to;
};

int convert(const ConvertOptions& options) {
  std::string error;
  switch (recording_format(options.from, &error)) {
    case RecordingFormat::NotARecording:
      say("convert", error);
      return kExitUsage;
    case RecordingFormat::Format2:
      say("convert", options.from + " is of the current format already");
      return kExitUsage;
    case RecordingFormat::Format1:
      break;
  }
  const bool showProgress = tools::stderr_is_terminal();
  error.clear();
  const bool ok =
      convert_format1(options.from, options.to, &error, [&](uint64_t done, uint64_t all) {
        if (!showProgress || all == 0) return;
        std::fprintf(stderr, "\r%.0f %%  ",
                     100.0 * static_cast<double>(done) / static_cast<double>(all));
        std::fflush(stderr);
      });
  if (showProgress) std::fputc('\n', stderr);
  if (!ok) {
    say("convert", error);
    return kExitUsage;
  }
  return kExitOk;
}

}  // namespace

void add_convert_command(CLI::App& app, int& exit_code) {
  auto options = std::make_shared<ConvertOptions>();
  CLI::App* command = app.add_subcommand(
      "convert", "Write a recording of the layout before (format 1) anew in the current format");
  command->add_option("OLD", options->from, "the recording to read")->required();
  command->add_option("NEW", options->to, "the new file (an existing one is never overwritten)")
      ->required();
  command->callback([options, &exit_code] { exit_code = convert(*options); });
}

}  // namespace tarvo::cli
