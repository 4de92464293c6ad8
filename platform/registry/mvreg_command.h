// mvreg: the administrators' registry tool, in the manner of the Windows "reg" command.
//
//   mvreg query KEY [/v NAME | /ve] [/s]
//   mvreg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]
//   mvreg delete KEY [/v NAME | /ve | /va] [/f]
//   mvreg export KEY FILE [/y]
//   mvreg import FILE
//
// KEY is ROOT\subkey with ROOT one of HKLM, HKCU, HKU, HKCR or their long names. TYPE is REG_SZ
// (the default), REG_EXPAND_SZ, REG_MULTI_SZ (items separated by "\0" or by /s), REG_DWORD
// (decimal or 0x hex) or REG_BINARY (hex digits). /ve names the key's default value.
//
// The tool runs with the caller's identity: every access goes through the registry layer's checks
// for CurrentPrincipal(), so keys that an access list protects stay protected. Replacing a value
// that exists, and deleting, need /f (or a "yes" on a terminal); without either they are refused.
// export writes the key and everything below it in the registry's own text form (a .reg export:
// "Windows Registry Editor Version 5.00", one [section] per key, no access lists) to an owner-only
// file; import reads that form and writes every value it names.
//
// Results: 0 on success, 1 on failure (the reason on `err`, as "ERROR: ...").
#ifndef PLATFORM_REGISTRY_MVREG_COMMAND_H_
#define PLATFORM_REGISTRY_MVREG_COMMAND_H_

#include <iosfwd>
#include <string>
#include <vector>

namespace platform {
namespace mvreg {

// Runs one command; `args` without the program name. `in` answers confirmations when
// `interactive` (a terminal); otherwise an action that needs one fails without /f.
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err, bool interactive);

}  // namespace mvreg
}  // namespace platform

#endif  // PLATFORM_REGISTRY_MVREG_COMMAND_H_
