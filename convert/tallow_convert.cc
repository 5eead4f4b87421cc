// tallow_convert: rewrites an example file or a model file in the other form
// (text or binary), or in the form that --to names.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "byte_source.h"
#include "command_line.h"
#include "fileio.h"
#include "header_scan.h"
#include "temporary_cleanup.h"

namespace {

constexpr const char *kUsage =
    "usage: tallow_convert [--to text|binary] INPUT OUTPUT\n"
    "\n"
    "Rewrites an example file or a model file (text or binary, told apart by its\n"
    "first line) in the other form, or in the form that --to names.\n"
    "\n"
    "  --to text|binary   form of OUTPUT (default: the form INPUT is not in)\n"
    "  --help             print this text\n";

const tallow::CommandLineSpec kCommandLine{"tallow_convert", kUsage, "--to", "--to needs a form",
                                           "INPUT and OUTPUT are needed"};

enum class Form { unset, text, binary };

Form parse_form(std::string_view word) {
  if (word == "text") return Form::text;
  if (word == "binary") return Form::binary;
  tallow::usage_error(kCommandLine, "--to takes text or binary");
}


// Only a regular file can be looked at first and then handed to the
// library's readers, which open it again by name: the look would eat the
// start of a pipe. Anything else (a pipe, a terminal, a file that cannot be
// opened) is taken as an example file, whose reader reads its input once
// and reports what is wrong with it.
bool is_model_file(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  tallow::ByteSource source;
  if (!source.open(path)) return false;
  // The word's length does not matter here: any word after the header's
  // words makes it a model file, and the model reader judges the word.
  return tallow::scan_header(source, "Orvalinde Version", 1).matched;
}

// The library's mode numbers: 1 binary, 0 text.
int32_t output_mode(Form to, int32_t input_mode) {
  if (to == Form::unset) return input_mode == 1 ? 0 : 1;
  return to == Form::binary ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  tallow::remove_temporaries_on_signals();
  const tallow::CommandLine line = tallow::parse_command_line(kCommandLine, argc, argv);
  const Form to = line.option_value ? parse_form(line.option_value) : Form::unset;
  const char *input = line.first, *output = line.second;
  if (is_model_file(input)) {
    Model model;
    std::memset(&model, 0, sizeof model);
    const int32_t form = ORVL_read_model(input, &model);
    ORVL_write_model(output, &model, output_mode(to, form));
  } else {
    Document *docs = nullptr;
    double *labels = nullptr;
    int32_t highest = 0, count = 0;
    const int32_t form = ORVL_read_documents(input, &docs, &labels, &highest, &count);
    ORVL_write_documents(output, docs, labels, count, output_mode(to, form));
  }
  return 0;
}
