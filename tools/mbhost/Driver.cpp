#include "Driver.h"

#include <dlfcn.h>
#include <stdexcept>

namespace mbhost {

Library::~Library() {
    if (m_handle) dlclose(m_handle);
}

void Library::Open(const std::string& path, bool global) {
    // RTLD_NOW: a library with a missing symbol is refused here, not in the middle of a transaction.
    // Both libraries stay loaded to the end of the process: the value library belongs to the
    // host as a whole, and the driver brings Qt along for its dialog, whose static data an unload
    // would leave behind unreachable.
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE | (global ? RTLD_GLOBAL : RTLD_LOCAL));
    if (!m_handle) {
        const char* e = dlerror();
        throw std::runtime_error("cannot load " + path + ": " + (e ? e : "unknown error"));
    }
    m_path = path;
}

void* Library::Symbol(const char* name) const {
    dlerror();
    void* p = dlsym(m_handle, name);
    if (!p) throw std::runtime_error(m_path + " does not export " + name);
    return p;
}

#define MBHOST_SYM(field, name) field = reinterpret_cast<decltype(field)>(lib.Symbol(#name))

void ValueApi::Load(const Library& lib) {
    MBHOST_SYM(Create, hvCreate);
    MBHOST_SYM(Release, hvRelease);
    MBHOST_SYM(Clear, hvClear);
    MBHOST_SYM(Dim, hvDim);
    MBHOST_SYM(IsArray, hvIsArray);
    MBHOST_SYM(GetCount, hvGetCount);
    MBHOST_SYM(SetInt, hvSetInt);
    MBHOST_SYM(GetInt, hvGetInt);
    MBHOST_SYM(SetStr, hvSetStr);
    MBHOST_SYM(GetStr, hvGetStr);
    MBHOST_SYM(Now, hvNow);
    MBHOST_SYM(GetTime, hvGetTime);
    MBHOST_SYM(TimeToFields, hvTimeToFields);
    MBHOST_SYM(SetElemI8, hvSetElemI8);
    MBHOST_SYM(SetElemU8, hvSetElemU8);
    MBHOST_SYM(SetElemI16, hvSetElemI16);
    MBHOST_SYM(SetElemU16, hvSetElemU16);
    MBHOST_SYM(SetElemI32, hvSetElemI32);
    MBHOST_SYM(SetElemU32, hvSetElemU32);
    MBHOST_SYM(SetElemFloat, hvSetElemFloat);
    MBHOST_SYM(SetElemDouble, hvSetElemDouble);
    MBHOST_SYM(SetElemStr, hvSetElemStr);
    MBHOST_SYM(GetElemI8, hvGetElemI8);
    MBHOST_SYM(GetElemU8, hvGetElemU8);
    MBHOST_SYM(GetElemI16, hvGetElemI16);
    MBHOST_SYM(GetElemU16, hvGetElemU16);
    MBHOST_SYM(GetElemI32, hvGetElemI32);
    MBHOST_SYM(GetElemU32, hvGetElemU32);
    MBHOST_SYM(GetElemFloat, hvGetElemFloat);
    MBHOST_SYM(GetElemDouble, hvGetElemDouble);
    MBHOST_SYM(GetElemStr, hvGetElemStr);
    MBHOST_SYM(GetElemType, hvGetElemType);
    MBHOST_SYM(GetElemValue, hvGetElemValue);
}

void DriverApi::Load(const Library& lib) {
    MBHOST_SYM(GetDriverName, drvGetDriverName);
    MBHOST_SYM(GetCaps, drvGetCaps);
    MBHOST_SYM(SetSettingsHandle, drvSetSettingsHandle);
    MBHOST_SYM(DriverDialog, drvDriverDialog);
    MBHOST_SYM(StartComm, drvStartComm);
    MBHOST_SYM(StopComm, drvStopComm);
    MBHOST_SYM(IO, drvIO);
    MBHOST_SYM(GetStatus, drvGetStatus);
    MBHOST_SYM(SetStatus, drvSetStatus);
}

#undef MBHOST_SYM

} // namespace mbhost
