// certkeeper's texts: the string store loaded from the UTF-8 language files under the install
// root, and the lookup by section and index.
//
// Files: "<install root>/Common/certlinkres<n>.<language>.utf8" (the whole path in lower case),
// n = 1, 2, ... until one cannot be opened. The language code comes from the policy: only letters
// and digits, at most 8 of them, name a file; any other code counts as a language without files.
// Line grammar (lines of at most 1023 characters): a line that contains "CERTLINK_STRING" sets the
// current identifier to the decimal number at its start (1 before the first such line); a string
// is the text between a pair of double quotes, where \" stands for a double quote, and may run
// over several lines (keeping their line ends); each complete string is stored under the current
// identifier.
//
// Loading happens at the first lookup after start or after LanguageUnload: the configured
// language, else "ENG" (then event 42 with the configured language), else the store is failed and
// every text is "Failed to initialize language resources".
//
// Main thread only.
#ifndef CERT_HANDLER_LANGUAGE_H_
#define CERT_HANDLER_LANGUAGE_H_

#include <map>
#include <string>

namespace certkeeper {

inline constexpr char kLanguageFailedText[] = "Failed to initialize language resources";
inline constexpr char kNoStringText[] = "***NO STRING***";

// Number of entries of each section 0 to 11.
inline constexpr int kSectionEntries[12] = {2, 17, 9, 15, 5, 4, 23, 5, 14, 81, 40, 90};

// The string identifier of (section, index): 11000 + 100 x section + index, except in section 10,
// where indexes 14 and 15 give 12038 and 12039 and indexes 16 to 39 give 12014 to 12037. -1 for a
// section or index outside the table.
int CrhStringId(int section, int index);

// Whether `code` may name language files: 1 to 8 letters or digits.
bool CrhLanguageCodeUsable(const std::string& code);

// Parses the text of one language file into `strings` (identifier -> text).
void CrhParseLanguageFile(const std::string& contents, std::map<int, std::string>* strings);

// The configured language (the policy's value; "ENG" by default).
void CrhSetLanguage(const std::string& code);
const std::string& CrhLanguage();

// The text of (section, index); never null. Outside the section's entries: event 44 "G706" and
// an empty text.
std::string CrhLanguageText(int section, int index);

// Drops the loaded strings; the next lookup loads the configured language.
void CrhLanguageUnload();

}  // namespace certkeeper

#endif  // CERT_HANDLER_LANGUAGE_H_
