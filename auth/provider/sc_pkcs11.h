// The PKCS#11 binding of the provider plug-in: loads a vendor's module by its plain name, binds
// the functions the plug-in calls, stands in for a missing C_WaitForSlotEvent with a poll of the
// slot list, and names PKCS#11 return values for the log.
#ifndef AUTH_PROVIDER_SC_PKCS11_H_
#define AUTH_PROVIDER_SC_PKCS11_H_

#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

namespace tokenprov {

// One pointer per bound function. The 26 required ones in lookup order, then the slot-event wait
// (the emulation when the module has none), then the two optional ones (null when missing).
struct Pkcs11Functions {
  CK_C_Initialize C_Initialize;
  CK_C_Finalize C_Finalize;
  CK_C_GetSlotInfo C_GetSlotInfo;
  CK_C_GetSlotList C_GetSlotList;
  CK_C_GetTokenInfo C_GetTokenInfo;
  CK_C_GetInfo C_GetInfo;
  CK_C_SignFinal C_SignFinal;
  CK_C_SignUpdate C_SignUpdate;
  CK_C_SignInit C_SignInit;
  CK_C_Sign C_Sign;
  CK_C_VerifyInit C_VerifyInit;
  CK_C_Verify C_Verify;
  CK_C_GetAttributeValue C_GetAttributeValue;
  CK_C_FindObjectsInit C_FindObjectsInit;
  CK_C_FindObjects C_FindObjects;
  CK_C_FindObjectsFinal C_FindObjectsFinal;
  CK_C_Logout C_Logout;
  CK_C_OpenSession C_OpenSession;
  CK_C_CloseSession C_CloseSession;
  CK_C_Login C_Login;
  CK_C_EncryptInit C_EncryptInit;
  CK_C_Encrypt C_Encrypt;
  CK_C_EncryptUpdate C_EncryptUpdate;
  CK_C_DecryptInit C_DecryptInit;
  CK_C_Decrypt C_Decrypt;
  CK_C_GetMechanismInfo C_GetMechanismInfo;
  CK_C_WaitForSlotEvent C_WaitForSlotEvent;
  CK_C_GenerateKeyPair C_GenerateKeyPair;
  CK_C_CreateObject C_CreateObject;
};

// The table of the bound module (one module is in use at a time). Written only by
// bind_pkcs11_module, on the agent's main thread, while no slot thread runs.
extern Pkcs11Functions g_pkcs11;

// Where the binding writes its log lines (the host's log service).
using Pkcs11LogFn = void (*)(int level, const char* text);

// Loads the module by its plain name through the platform loader (a name holding a path is
// refused by the loader and logged as not loadable; the current directory is never changed),
// binds its functions and tests it with one C_Initialize/C_Finalize. 1 bound, 0 not bound (the
// table is then empty). A loaded module is never unloaded.
int bind_pkcs11_module(const char* name, Pkcs11LogFn log);

// Whether the bound table uses the slot-event emulation.
bool pkcs11_emulated_wait();

// C_Initialize of the bound module as the plug-in calls it. The slot thread waits for slot events
// inside the module while the agent's main thread calls it, so the module is asked to guard
// itself with the system's locks (CKF_OS_LOCKING_OK). A module that answers CKR_CANT_LOCK is
// initialised without arguments, as before, and the answer is logged through `log`.
CK_RV pkcs11_initialize(Pkcs11LogFn log);

// The identifiers of the slots with a token (C_GetSlotList with token present), at most `max`
// of them, in the module's order. The count is asked first and the list read into a buffer of
// that size; a module whose list grew in between (CKR_BUFFER_TOO_SMALL) is asked again.
CK_RV pkcs11_slots_with_token(CK_ULONG max, std::vector<CK_SLOT_ID>* slots);

// The standard name of a PKCS#11 return value, "UNKNOWN" outside the list.
const char* pkcs11_return_name(CK_RV rv);
// ",rv = %d, reason : %s" for `rv`, appended to log lines.
std::string pkcs11_reason(CK_RV rv);

}  // namespace tokenprov

#endif  // AUTH_PROVIDER_SC_PKCS11_H_
