// credwarden's command line: options begin with "-" or "/"; the letters and whether they take an
// argument follow "i:d:hG:t:r:D:", the argument may follow the letter directly ("-install" is i
// with "nstall"); the first word without "-" or "/", and "-" and "--", end the options.
#ifndef AUTH_AGENT_PROGRAM_OPTIONS_H_
#define AUTH_AGENT_PROGRAM_OPTIONS_H_

#include <string>
#include <vector>

namespace credwarden {

struct ProgramOptions {
  bool install = false;
  bool remove = false;
  bool console = false;  // "-debug" (or d with "aemon")
  bool help = false;
  bool global_level_set = false;
  int global_level = 0;
  std::string global_level_text;
  std::string module_levels;  // "-D", at most 59 characters
  int errors = 0;
};

ProgramOptions ParseProgramOptions(const std::vector<std::string>& args);

// The usage text (after "%s: Illegal arguments" when there were errors).
std::string UsageText(const std::string& program);

}  // namespace credwarden

#endif  // AUTH_AGENT_PROGRAM_OPTIONS_H_
