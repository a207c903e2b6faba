/*
 * Runs WQL queries against WMI's root\CIMV2 namespace and reads typed properties from each
 * returned object. WmiQuery first makes sure COM is up on the calling thread through a
 * thread-local apartment guard. It then creates the locator, connects, sets the proxy's security
 * blanket and executes the query, handing each object to the callback wrapped in a TWmiObject.
 * Small RAII wrappers own the VARIANTs and BSTRs the calls fill, and TWmiObject converts property
 * values to UTF-8 text, text arrays or booleans.
 */
#include "inventory/wmi_windows.h"

#include <oleauto.h>

namespace oskel::inventory {

namespace {

// COM for the life of the thread. A thread that already runs in another apartment
// (RPC_E_CHANGED_MODE) keeps it: WMI works from either, and that apartment is not ours to end.
class TComApartment {
 public:
  TComApartment() {
    const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Only a successful CoInitializeEx (S_OK or S_FALSE) is balanced by CoUninitialize in the
    // destructor.
    owned_ = SUCCEEDED(hr);
    usable_ = owned_ || hr == RPC_E_CHANGED_MODE;
  }
  ~TComApartment() {
    if (owned_) ::CoUninitialize();
  }
  bool usable() const { return usable_; }

 private:
  bool owned_ = false;
  bool usable_ = false;
};

bool EnsureCom() {
  // There is one guard per thread: it is built on that thread's first call and destroyed when the
  // thread exits.
  thread_local TComApartment apartment;
  return apartment.usable();
}

class TVariant {
 public:
  TVariant() { ::VariantInit(&v_); }
  ~TVariant() { ::VariantClear(&v_); }
  TVariant(const TVariant&) = delete;
  TVariant& operator=(const TVariant&) = delete;
  // The old value is cleared before the pointer is handed out, so a reused variant does not leak
  // what it held.
  VARIANT* put() {
    ::VariantClear(&v_);
    return &v_;
  }
  const VARIANT& get() const { return v_; }

 private:
  VARIANT v_;
};

class TBstr {
 public:
  explicit TBstr(const wchar_t* text) : b_(::SysAllocString(text)) {}
  ~TBstr() { ::SysFreeString(b_); }
  TBstr(const TBstr&) = delete;
  TBstr& operator=(const TBstr&) = delete;
  BSTR get() const { return b_; }
  explicit operator bool() const { return b_ != nullptr; }

 private:
  BSTR b_;
};

std::string BstrText(BSTR b) {
  // The length comes from SysStringLen rather than the first NUL, so embedded NULs survive the
  // conversion.
  return b == nullptr ? std::string() : win::WideToUtf8(std::wstring_view(b, ::SysStringLen(b)));
}

}  // namespace

std::optional<std::string> TWmiObject::Text(const wchar_t* name) const {
  TVariant v;
  if (FAILED(object_->Get(name, 0, v.put(), nullptr, nullptr))) return std::nullopt;
  switch (v.get().vt) {
    case VT_BSTR:
      return BstrText(v.get().bstrVal);
    case VT_I4:
      return std::to_string(v.get().lVal);
    case VT_UI4:
      return std::to_string(v.get().ulVal);
    case VT_I8:
      return std::to_string(v.get().llVal);
    case VT_UI8:
      return std::to_string(v.get().ullVal);
    default:
      return std::nullopt;
  }
}

std::vector<std::string> TWmiObject::TextArray(const wchar_t* name) const {
  std::vector<std::string> out;
  TVariant v;
  if (FAILED(object_->Get(name, 0, v.put(), nullptr, nullptr))) return out;
  // Only an array of strings is read; a property holding anything else, null included, yields an
  // empty list.
  if (v.get().vt != (VT_ARRAY | VT_BSTR) || v.get().parray == nullptr) return out;
  SAFEARRAY* array = v.get().parray;
  LONG lower = 0, upper = -1;
  if (FAILED(::SafeArrayGetLBound(array, 1, &lower)) ||
      FAILED(::SafeArrayGetUBound(array, 1, &upper))) {
    return out;
  }
  // An empty array has upper = lower - 1, so the loop does not run; a failed element read ends it
  // with the elements gathered so far.
  for (LONG i = lower; i <= upper; ++i) {
    BSTR element = nullptr;
    // SafeArrayGetElement hands back a copy of the BSTR, which is freed after conversion.
    if (FAILED(::SafeArrayGetElement(array, &i, &element))) break;
    out.push_back(BstrText(element));
    ::SysFreeString(element);
  }
  return out;
}

std::optional<bool> TWmiObject::Bool(const wchar_t* name) const {
  TVariant v;
  if (FAILED(object_->Get(name, 0, v.put(), nullptr, nullptr))) return std::nullopt;
  if (v.get().vt != VT_BOOL) return std::nullopt;
  // Any nonzero boolVal reads as true; VARIANT_TRUE itself is -1.
  return v.get().boolVal != VARIANT_FALSE;
}

bool WmiQuery(const wchar_t* wql, const std::function<void(const TWmiObject&)>& each) {
  if (!EnsureCom()) return false;
  win::TComPtr<IWbemLocator> locator;
  if (FAILED(::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                locator.put_void()))) {
    return false;
  }
  TBstr ns(L"ROOT\\CIMV2"), language(L"WQL"), query(wql);
  if (!ns || !language || !query) return false;
  win::TComPtr<IWbemServices> services;
  // No user and password: the connection runs with the process's own credentials.
  if (FAILED(locator->ConnectServer(ns.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                    services.put()))) {
    return false;
  }
  // The process-wide CoInitializeSecurity belongs to the program, not to this library: set the
  // impersonation level on this proxy instead.
  ::CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                      RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  win::TComPtr<IEnumWbemClassObject> objects;
  if (FAILED(services->ExecQuery(language.get(), query.get(), WBEM_FLAG_FORWARD_ONLY, nullptr,
                                 objects.put()))) {
    return false;
  }
  for (;;) {
    // A fresh smart pointer each pass releases the previous object, so the TWmiObject given to
    // `each` is valid only during that call.
    win::TComPtr<IWbemClassObject> object;
    ULONG returned = 0;
    const HRESULT hr = objects->Next(WBEM_INFINITE, 1, object.put(), &returned);
    // With WBEM_INFINITE, Next blocks until an object or the end arrives; the end comes back with
    // returned == 0.
    if (FAILED(hr) || returned == 0 || !object) break;
    each(TWmiObject(object.get()));
  }
  return true;
}

}  // namespace oskel::inventory
