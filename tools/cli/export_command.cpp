// export: a recording's frames written to CSV, WAV or MAT 5 for the tools
// that read those (docs/recording-format.md says what the file holds). The
// output is made under a temporary name and named only when complete; an
// existing one is replaced only with --force.
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands.h"
#include "recording/export.h"
#include "tools/terminal.h"

namespace tarvo::cli {
namespace {

// The plain fields hold what the parser writes as typed; run_export turns them into the matching
// fields of export_ just before the export runs.
struct ExportCommandOptions {
  recording::ExportOptions export_;
  std::string channels;
  double from = 0;
  double to = 0;
};

// Empty items are dropped, so "A1,,A2," gives A1 and A2, and an empty text gives an empty list.
// Spaces are kept: "A1, A2" yields " A2" with its blank.
std::vector<std::string> split_list(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

int run_export(ExportCommandOptions& options, const CLI::App& command) {
  recording::ExportOptions& o = options.export_;
  o.channels = split_list(options.channels);
  // The count tells an option that was given from one left out, which the 0 in options.from
  // cannot: "--from 0" is passed on, while without the option o.from keeps its own default.
  if (command.count("--from")) o.from = options.from;
  if (command.count("--to")) o.to = options.to;
  const bool showProgress = tools::stderr_is_terminal();
  // Starts below every percentage so that 0 % is drawn too; still -1 after the export, it means
  // that no progress was shown.
  int shown = -1;
  const recording::ExportOutcome r =
      recording::export_recording(o, [&](uint64_t done, uint64_t all) {
        if (!showProgress || all == 0) return;
        // Multiplied before the whole-number division, which would otherwise give 0 until the end:
        // 1 of 3 gives 33.
        const int percent = static_cast<int>(100 * done / all);
        if (percent == shown) return;
        shown = percent;
        std::fprintf(stderr, "\r%d %%  ", percent);
        std::fflush(stderr);
      });
  // Ends the line that "\r" kept rewriting, so that the notes and the error start on a line of
  // their own.
  if (shown >= 0) std::fputc('\n', stderr);
  for (const std::string& note : r.notes) say("export", note);
  if (!r.ok) {
    say("export", r.error);
    return kExitUsage;
  }
  return kExitOk;
}

}  // namespace

void add_export_command(CLI::App& app, int& exit_code) {
  // Parsing writes into these options after this function has returned; the callback's copy of the
  // pointer keeps them alive until then.
  auto options = std::make_shared<ExportCommandOptions>();
  CLI::App* command = app.add_subcommand(
      "export", "Write a recording's values to CSV, WAV or MATLAB's MAT 5 format");
  recording::ExportOptions& o = options->export_;
  command->add_option("FILE", o.input, "the recording (format 2; convert older ones first)")
      ->required();
  command->add_option("-o,--output", o.output, "the file to write")->required();
  const std::map<std::string, recording::ExportFormat> formats = {
      {"csv", recording::ExportFormat::Csv},
      {"wav", recording::ExportFormat::Wav},
      {"mat", recording::ExportFormat::Mat}};
  command->add_option("--format", o.format, "csv, wav or mat")
      ->required()
      ->transform(CLI::CheckedTransformer(formats, CLI::ignore_case));
  command->add_option("--device", o.device,
                      "the device's group (Tarvo_1234); needed when the file holds several");
  command->add_option("--channels", options->channels,
                      "short names, comma-separated (A1,A2); all by default");
  command->add_option("--from", options->from, "seconds from the recording's first frame");
  command->add_option("--to", options->to, "seconds from the first frame, the end (excluded)");
  // Matched with case, unlike the formats: "CSV" is accepted above, but "mv" is refused here.
  const std::map<std::string, recording::ExportUnit> units = {{"mV", recording::ExportUnit::Mv},
                                                              {"V", recording::ExportUnit::V},
                                                              {"EU", recording::ExportUnit::Eu}};
  command
      ->add_option("--unit", o.unit,
                   "mV as recorded, V, or EU: the sensor's unit where one is recorded")
      ->transform(CLI::CheckedTransformer(units));
  command->add_flag("--force", o.force, "replace an existing output file");
  // exit_code is held by reference, so the caller's variable must outlive the parsing.
  command->callback([options, command, &exit_code] { exit_code = run_export(*options, *command); });
}

}  // namespace tarvo::cli
