// Test support: the install root "C:\Morvask" with the shipped English language files in its
// "Common" folder, and English loaded from there.
#ifndef CERT_HANDLER_TESTS_ENGLISH_ROOT_H_
#define CERT_HANDLER_TESTS_ENGLISH_ROOT_H_

#include <filesystem>
#include <string>

#include "broker/installroot/install_root.h"
#include "cert/handler/language.h"
#include "gtest/gtest.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"

namespace certkeeper_test {

// Names "C:\Morvask" the install root, copies the language files from `lang_dir` (the folder of
// the shipped ones) into its "Common" folder over any there, and loads English. Use with
// ASSERT_NO_FATAL_FAILURE.
inline void InstallEnglish(const std::string& lang_dir) {
  ASSERT_EQ(platform::registry::SetString(platform::HKEY_LOCAL_MACHINE, kSuiteKey,
                                          kInstallRootValue, "C:\\Morvask"),
            0);
  std::string common;
  ASSERT_TRUE(platform::files::MapPath("C:\\Morvask\\Common", &common));
  std::filesystem::create_directories(common);
  for (const char* name : {"certlinkres1.eng.utf8", "certlinkres2.eng.utf8"}) {
    std::filesystem::copy_file(lang_dir + "/" + name, common + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
  }
  certkeeper::CrhLanguageUnload();
  certkeeper::CrhSetLanguage("ENG");
}

}  // namespace certkeeper_test

#endif  // CERT_HANDLER_TESTS_ENGLISH_ROOT_H_
