// The two libraries as a host sees them: the value library and the driver, loaded with dlopen and
// used only through their C functions.
#pragma once

#include "drvapi.h"
#include "zelvor.h"

#include <string>

namespace mbhost {

class Library {
  public:
    Library() = default;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library();
    // Throws std::runtime_error with dlerror's text.
    void Open(const std::string& path, bool global);
    void* Symbol(const char* name) const; // throws when missing
    const std::string& Path() const { return m_path; }

  private:
    void* m_handle = nullptr;
    std::string m_path;
};

struct ValueApi {
    decltype(&::hvCreate) Create;
    decltype(&::hvRelease) Release;
    decltype(&::hvClear) Clear;
    decltype(&::hvDim) Dim;
    decltype(&::hvIsArray) IsArray;
    decltype(&::hvGetCount) GetCount;
    decltype(&::hvSetInt) SetInt;
    decltype(&::hvGetInt) GetInt;
    decltype(&::hvSetStr) SetStr;
    decltype(&::hvGetStr) GetStr;
    decltype(&::hvNow) Now;
    decltype(&::hvGetTime) GetTime;
    decltype(&::hvTimeToFields) TimeToFields;
    decltype(&::hvSetElemI8) SetElemI8;
    decltype(&::hvSetElemU8) SetElemU8;
    decltype(&::hvSetElemI16) SetElemI16;
    decltype(&::hvSetElemU16) SetElemU16;
    decltype(&::hvSetElemI32) SetElemI32;
    decltype(&::hvSetElemU32) SetElemU32;
    decltype(&::hvSetElemFloat) SetElemFloat;
    decltype(&::hvSetElemDouble) SetElemDouble;
    decltype(&::hvSetElemStr) SetElemStr;
    decltype(&::hvGetElemI8) GetElemI8;
    decltype(&::hvGetElemU8) GetElemU8;
    decltype(&::hvGetElemI16) GetElemI16;
    decltype(&::hvGetElemU16) GetElemU16;
    decltype(&::hvGetElemI32) GetElemI32;
    decltype(&::hvGetElemU32) GetElemU32;
    decltype(&::hvGetElemFloat) GetElemFloat;
    decltype(&::hvGetElemDouble) GetElemDouble;
    decltype(&::hvGetElemStr) GetElemStr;
    decltype(&::hvGetElemType) GetElemType;
    decltype(&::hvGetElemValue) GetElemValue;

    void Load(const Library& lib);
};

struct DriverApi {
    decltype(&::drvGetDriverName) GetDriverName;
    decltype(&::drvGetCaps) GetCaps;
    decltype(&::drvSetSettingsHandle) SetSettingsHandle;
    decltype(&::drvDriverDialog) DriverDialog;
    decltype(&::drvStartComm) StartComm;
    decltype(&::drvStopComm) StopComm;
    decltype(&::drvIO) IO;
    decltype(&::drvGetStatus) GetStatus;
    decltype(&::drvSetStatus) SetStatus;

    void Load(const Library& lib);
};

// One reference of a value, released on every path.
class Value {
  public:
    explicit Value(const ValueApi& api) : m_api(&api), m_h(api.Create()) {}
    Value(const ValueApi& api, HVALUE adopted) : m_api(&api), m_h(adopted) {}
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    ~Value() {
        if (m_h) m_api->Release(m_h);
    }
    HVALUE get() const { return m_h; }
    explicit operator bool() const { return m_h != 0; }

  private:
    const ValueApi* m_api;
    HVALUE m_h;
};

} // namespace mbhost
