/*
 * Turns an argument vector into a ProgramOptions record in one left-to-right, getopt-like pass,
 * and builds the usage text. A bad word only raises the error count and the pass goes on, so one
 * call can return accepted options together with several errors.
 */
#include "auth/agent/program_options.h"

#include <cstdlib>
#include <cstring>

namespace credwarden {

ProgramOptions ParseProgramOptions(const std::vector<std::string>& args) {
  ProgramOptions o;
  constexpr char kPattern[] = "i:d:hG:t:r:D:";
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word.size() < 2 || (word[0] != '-' && word[0] != '/') || word == "--") break;
    const char letter = word[1];
    const char* spec = std::strchr(kPattern, letter);
    // The colon only marks letters that take an argument, so "-:" has to be refused although
    // strchr finds it.
    if (spec == nullptr || letter == ':') {
      ++o.errors;
      continue;
    }
    std::string argument;
    // "-D5" gives "5" from the same word. "-D" followed by "5" consumes the next word, even one
    // that begins with "-". A final "-D" is an error.
    if (spec[1] == ':') {
      if (word.size() > 2) {
        argument = word.substr(2);
      } else if (i + 1 < args.size()) {
        argument = args[++i];
      } else {
        ++o.errors;
        continue;
      }
    } else if (word.size() > 2) {
      ++o.errors;  // "-hx": a letter without argument followed by more
      continue;
    }
    switch (letter) {
      case 'i':
        if (argument == "nstall") o.install = true;
        else ++o.errors;
        break;
      case 'r':
        if (argument == "emove") o.remove = true;
        else ++o.errors;
        break;
      case 'd':
        if (argument == "ebug" || argument == "aemon") o.console = true;
        else ++o.errors;
        break;
      case 'h':
        o.help = true;
        break;
      case 'G':
        o.global_level_set = true;
        // atoi gives 0 for text that is no number; the text kept beside it still tells "-G0" from
        // "-Gabc".
        o.global_level = std::atoi(argument.c_str());
        o.global_level_text = argument;
        break;
      case 'D':
        o.module_levels = argument.substr(0, 59);
        break;
      default:  // 't' ("-tray") and anything else
        ++o.errors;
        break;
    }
  }
  return o;
}

std::string UsageText(const std::string& program) {
  return "Usage: " + program +
         " [OPTIONS]\n"
         "\t-install            Install Service\n"
         "\t-remove             Remove Service\n"
         "\t-debug             Run in daemon mode\n"
         "\t-tray               Run in daemon mode as tray icon\n";
}

}  // namespace credwarden
