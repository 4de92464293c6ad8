// langlib: the suite's language library. A language handle stands for one language's resource
// library (strings and dialog templates, compiled in with a resource script, platform/ui/rc/
// mvrc.cc); callers register a handle once and read texts and templates through it by number.
//
// Where a language's resource library is found. A resource library is a shared library named
// "<base>.<code>" (file "<base>.<code>.so" or "lib<base>.<code>.so", names compared without case)
// in the loader's library folders (platform/loader/loader.h: MORVASK_LIBRARY_PATH, then the
// program's folder), never anywhere else:
//   - by name (MVLD_RegisterLanguageHandleByName): the library "<base>.<code>";
//   - by owner (MVLD_RegisterLanguageHandle): the first library "*.<code>" (folders in search
//     order, files in name order within a folder) whose string 10000 holds exactly the owner's
//     module identifier.
// A language code is a plain code of 1 to 8 ASCII letters or digits ("ENU", "ENG"); a base name
// is 1 to 64 ASCII letters, digits, '_' or '-'. Anything else (a path, a dot, a blank) is
// refused before any file is looked at, because codes come from policy values.
//
// Texts are kept as UTF-8 in the resource library and handed out in the active ANSI code page
// (platform/text; a character without a form there becomes '?').
//
// A handle points to an MVLD_LANGUAGE_RECORD whose first member is the resource library's module
// handle, so a caller may find further resources (bitmaps, icons) with FindResourceA. Handles are
// kept in a table of live handles: a handle that was never registered or was already
// unregistered is refused, never followed. Every function may be called from any thread; a handle
// may be used by several threads while no thread unregisters it.
#ifndef SUITE_LIB_LANGLIB_LANGLIB_H_
#define SUITE_LIB_LANGLIB_LANGLIB_H_

#include "platform/loader/loader.h"

#if defined(__GNUC__)
#define MVLD_API __attribute__((visibility("default")))
#else
#define MVLD_API
#endif

extern "C" {

// Natural layout; hResourceModule at offset 0 (callers read it through the handle).
typedef struct MVLD_LANGUAGE_RECORD {
  platform::HMODULE hResourceModule;
  char languageCode[9];  // the code as registered, NUL-terminated
} MVLD_LANGUAGE_RECORD;
typedef MVLD_LANGUAGE_RECORD* MVLD_HANDLE;

enum {
  MVLD_OK = 0,
  MVLD_E_PARAMETER = 1,  // a null pointer, a bad base name or owner identifier, a size below 1
  MVLD_E_LANGUAGE = 2,   // the language code is not a plain code
  MVLD_E_NOT_FOUND = 3,  // no resource library for that name (or owner) and language
  MVLD_E_RESOURCE = 4,   // the library has no string or dialog of that number
  MVLD_E_HANDLE = 5,     // not a registered handle
};

// Registers a handle for the resource library whose string 10000 is `owner_module_id`, in
// language `language_code`. MVLD_OK with *handle set; otherwise *handle is null and the result
// says why.
MVLD_API int MVLD_RegisterLanguageHandle(const char* owner_module_id, const char* language_code,
                                         MVLD_HANDLE* handle);

// Registers a handle for the resource library "<base_name>.<language_code>". Results as above.
MVLD_API int MVLD_RegisterLanguageHandleByName(const char* base_name, const char* language_code,
                                               MVLD_HANDLE* handle);

// Releases the handle in *handle (and its library) and sets *handle to null. MVLD_E_HANDLE for a
// handle that is not registered (*handle is left as it was), MVLD_E_PARAMETER for null.
MVLD_API int MVLD_UnregisterLanguageHandle(MVLD_HANDLE* handle);

// Copies string `id` into `buffer` of `size` bytes (size >= 1), cut to fit at a character
// boundary and always NUL-terminated. MVLD_OK when the string exists (even when cut); otherwise
// the buffer holds "" and the result says why.
MVLD_API int MVLD_GetStringResource(MVLD_HANDLE handle, unsigned int id, char* buffer, int size);

// The length in bytes of string `id` in the active ANSI code page, without the NUL; -1 when the
// handle is not registered or the string does not exist.
MVLD_API int MVLD_GetStringResourceLength(MVLD_HANDLE handle, unsigned int id);

// Dialog template `id` (our binary form, platform/ui/dialog_template.h) into *resource, valid
// while the handle stays registered. MVLD_OK, or a failure with *resource null.
MVLD_API int MVLD_GetDialogResource(MVLD_HANDLE handle, unsigned int id, const void** resource);

// Does nothing and returns 0: the function a delay-load probe resolves to learn that the library
// is present.
MVLD_API int MVLD_DelayLoadInitialize(void);

}  // extern "C"

#endif  // SUITE_LIB_LANGLIB_LANGLIB_H_
