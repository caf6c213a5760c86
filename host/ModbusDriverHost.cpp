// CModbusDriverHost: settings, creation and replacement of the protocol layer, the answer callback.
#include "ModbusDriverHost.h"

#include <cstring>
#include <optional>
#include <new>

#include "../framing/ModbusFramings.h"
#include "DriverSettings.h"

// Construction cannot report a failure, so the work that can fail sits in Initialize and is run
// here, straight after the constructor. The caller gets either a host whose protocol layer exists
// or null, never one that is half set up. The four numbers are not used.
CDriverHost* CModbusDriverHost::Create(HVALUE hSettings, uint16_t, uint16_t, uint16_t, uint16_t) {
    CModbusDriverHost* host = new (std::nothrow) CModbusDriverHost(hSettings);
    if (!host) return nullptr;
    if (FAILED(host->Initialize())) {
        Log(logDriver, "CModbusDriverHost::Create() FAILED");
        // Never handed out: destroyed directly, not through Release.
        delete host;
        return nullptr;
    }
    return host;
}

CModbusDriverHost::CModbusDriverHost(HVALUE hSettings)
    : CDriverHost(hSettings), m_pModbusLayer(nullptr), m_bLogEnable(0), m_byLastSlave(0),
      m_bUseSwapAddressDelay(0), m_nSwapAddressDelay(0), m_nModbusMode(0),
      m_nTurnaroundMs(driver_settings::DriverSetting("Varnel.TurnaroundMs").def) {
    m_bUseSwapAddressDelay = m_Config.GetInt("Varnel.UseSwapAddressDelay", 0);
    m_nSwapAddressDelay = m_Config.GetInt("Varnel.SwapAddressDelay", 0);
    m_nModbusMode = m_Config.GetInt("Varnel.ModbusMode", 0);
    if (m_bUseSwapAddressDelay) {
        if (m_nSwapAddressDelay == 0)
            m_bUseSwapAddressDelay = 0;
        else if (CString unused; SettingInRange("Varnel.SwapAddressDelay", unused))
            Log(logDriver, "Swap address delay ON (%i ms)", m_nSwapAddressDelay); // else Initialize refuses
    }
    if (CString unused; ApplyInFlightSetting(unused) && m_nMaxInFlight > 1)
        Log(logDriver, "Up to %u requests in flight over ModbusTCP", unsigned(m_nMaxInFlight));
    // Out of range, Initialize refuses the start.
    if (CString unused; SettingInRange("Varnel.TurnaroundMs", unused))
        m_nTurnaroundMs = m_Config.GetUInt("Varnel.TurnaroundMs", m_nTurnaroundMs);
    if (CString unused; ApplyDemotionSettings(unused) && m_demotion.AfterTimeouts() != 0)
        Log(logDriver, "Slave demotion ON (after %u time-outs, for %u ms)",
            unsigned(m_demotion.AfterTimeouts()), unsigned(m_demotion.PeriodMs()));
}

// The stored text is checked, not a number already converted from it, so the table's rule sees
// exactly what was entered. error is written only on refusal; callers may read it only after
// false.
bool CModbusDriverHost::SettingInRange(const char* key, CString& error) const {
    // The range is the settings table's (a documented one: the page and a save by mbhost take the
    // same). A missing or empty value reads as the default, as it always has.
    CString text;
    m_Config.GetStr(key, text);
    if (halvex_settings::TrimBlanks(text.str()).empty()) return true;
    const std::string why =
        driver_settings::CheckDriverSetting(driver_settings::DriverSetting(key), text.str());
    if (why.empty()) return true;
    error = why.c_str();
    return false;
}

// Both keys are checked before either is used, so the pair is applied whole or not at all: with a
// valid count but a period out of range, the previous count and period both stay in force.
bool CModbusDriverHost::ApplyDemotionSettings(CString& error) {
    const char* const keys[] = {"Varnel.DemoteAfterTimeouts", "Varnel.DemotePeriodMs"};
    for (const char* key : keys)
        if (!SettingInRange(key, error)) return false;
    // The fallback comes from the same table as the range, so a missing key needs no second
    // default here.
    const auto number = [this](const char* key) {
        return m_Config.GetUInt(key, driver_settings::DriverSetting(key).def);
    };
    // Configure also clears the time-out counts and demotions of all slaves, so this must run only
    // when the settings are meant to change, not as a mere check.
    m_demotion.Configure(number(keys[0]), number(keys[1]));
    return true;
}

CModbusDriverHost::~CModbusDriverHost() {
    DestroyLayer();
}

// The pointer is cleared because the layer may be destroyed more than once, by a mode change and
// then by the destructor, and because CreateModbusLayer takes null as the sign that no layer was
// made.
void CModbusDriverHost::DestroyLayer() {
    delete m_pModbusLayer;
    m_pModbusLayer = nullptr;
}

HRESULT CModbusDriverHost::Initialize() {
    // Checked whether the pause is on or not, like the link's keys: a value out of range is refused
    // before it can hold a request (and with it every other caller) for days.
    CString error;
    if (!SettingInRange("Varnel.SwapAddressDelay", error) || !SettingInRange("Varnel.TurnaroundMs", error) ||
        !ApplyDemotionSettings(error) || !ApplyInFlightSetting(error)) {
        Log(logDriver, "Driver host not created: %s", error.c_str());
        return E_INVALIDARG;
    }
    HRESULT hr = CreateModbusLayer();
    if (FAILED(hr)) {
        Log(logDriver, "Error: error creating ModbusLayer!");
        return hr;
    }
    m_bLogEnable = m_Config.GetInt("IO.Log.Enable", 0);
    return S_OK;
}

std::unique_ptr<CModbusLayer> CModbusDriverHost::MakeLayer(int32_t mode, const CConfigData& config) {
    const BOOL bOlderAddr = config.GetInt("Varnel.Olderaddr", 0) ? TRUE : FALSE;
    if (bOlderAddr) Log(logDriver, "Older addressing mode set!");
    CString ioType;
    config.GetStr("IO.Type", ioType);
    const bool bEthernet = ioType.Compare("Ethernet") == 0; // exact and case-sensitive on purpose

    std::unique_ptr<CModbusLayer> layer;
    switch (mode) {
    case 0:
        LogMode(1);
        layer.reset(new (std::nothrow) CModbusRTULayer(bOlderAddr, this));
        if (layer) {
            Log(logDriver, "Selected RTU mode!");
            if (bEthernet) Log(logDriver, "Warning: Ethernet layer being used without ModbusTCP protocol!");
        }
        break;
    case 1:
        LogMode(2);
        layer.reset(new (std::nothrow) CModbusASCIILayer(bOlderAddr, this));
        if (layer) {
            Log(logDriver, "Selected ASCII mode!");
            if (bEthernet) Log(logDriver, "Warning: Ethernet layer being used without ModbusTCP protocol!");
        }
        break;
    case 2:
        LogMode(1);
        layer.reset(new (std::nothrow) CModbusTCPLayer(bOlderAddr, this));
        if (layer) {
            Log(logDriver, "Selected ModbusTCP protocol!");
            if (!bEthernet) Log(logDriver, "Warning: ModbusTCP protocol used without Ethernet Layer!");
        }
        break;
    default:
        break;
    }
    if (!layer) Log(logDriver, "ModbusLayer creation failed!");
    return layer;
}

void CModbusDriverHost::ConfigureLayer(CModbusLayer& layer) const {
    layer.bUseDefaultSlaveAddress = m_Config.GetInt("Varnel.UseDefaultSlaveAddress", 0) ? TRUE : FALSE;
    layer.byDefaultSlaveAddress = uint8_t(m_Config.GetUInt("Varnel.DefaultSlaveAddress", 0) & 0xFF);
}

HRESULT CModbusDriverHost::CreateModbusLayer() {
    DestroyLayer();
    std::unique_ptr<CModbusLayer> layer = MakeLayer(m_nModbusMode, m_Config);
    if (!layer) return E_OUTOFMEMORY;
    m_pModbusLayer = layer.release();

    CString text;
    m_Config.GetStr("Varnel.ConfigFile", text);
    ConfigureLayer(*m_pModbusLayer);
    if (!ReadConfigFile(text, FunctionTable)) {
        Log(logDriver, "ReadConfigFile failed!");
        return E_FAIL;
    }
    m_pModbusLayer->bWaitSilenceOnError = m_Config.GetInt("Varnel.WaitSilenceOnError", 0) ? TRUE : FALSE;
    return S_OK;
}

HRESULT CModbusDriverHost::PrepareConfiguration(CConfigData& candidate, const CStringArray& names,
                                                CString& message) {
    EndConfiguration();
    HRESULT hr = CDriverHost::PrepareConfiguration(candidate, names, message);
    if (FAILED(hr)) return hr;
    bool bMode = false, bTable = false;
    std::optional<functext::ParseResult> parsedTable; // the new table's text, read once
    for (int i = 0; i < names.GetSize(); ++i) {
        const halvex_settings::SettingRule* rule =
            halvex_settings::FindSetting(driver_settings::DriverSettings(), names[i].str());
        if (!rule) continue;
        CString value;
        candidate.GetStr(rule->key, value);
        if (rule->kind == halvex_settings::SettingKind::FunctionText) {
            // A text that does not parse is refused as at a start; entries it holds that no request
            // can use fail their own tags only.
            parsedTable = functext::Parse(value);
            if (!parsedTable->ok) {
                message = (std::string(rule->key) + ": " + parsedTable->Describe()).c_str();
                return E_INVALIDARG;
            }
            bTable = true;
        } else if (!halvex_settings::TrimBlanks(value.str()).empty()) {
            // An empty value reads as the default, as it always has.
            const std::string why = driver_settings::CheckDriverSetting(*rule, value.str());
            if (!why.empty()) {
                message = why.c_str();
                return E_INVALIDARG;
            }
            StoreCodeNumber(candidate, *rule);
        }
        if (std::strcmp(rule->key, "Varnel.ModbusMode") == 0) bMode = true;
    }
    if (bMode || bTable) {
        m_pendingTable.reset(new (std::nothrow) CModbusFunction[FUNCTION_TABLE_SIZE]());
        if (!parsedTable) {
            // A new mode alone reads the table in the settings again.
            CString text;
            candidate.GetStr("Varnel.ConfigFile", text);
            parsedTable = functext::Parse(text);
        }
        if (!m_pendingTable || !ReadConfigText(*parsedTable, m_pendingTable.get())) {
            // The mode's new layer reads the table again: one that does not parse stops the change.
            message = m_pendingTable ? "Varnel.ConfigFile: the function table does not parse"
                                     : "Varnel.ConfigFile: no memory for the function table";
            EndConfiguration();
            return E_INVALIDARG;
        }
    }
    // The layer last: making it sets the log's frame mode, which a refused write must leave alone.
    if (bMode) {
        m_pendingLayer = MakeLayer(candidate.GetInt("Varnel.ModbusMode", 0), candidate);
        if (!m_pendingLayer) {
            message = "Varnel.ModbusMode: the protocol layer cannot be created";
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

void CModbusDriverHost::EndConfiguration() {
    m_pendingLayer.reset();
    m_pendingTable.reset();
}

HRESULT CModbusDriverHost::OnIOStarted() {
    ApplyLineRules();
    return S_OK;
}

void CModbusDriverHost::ApplyLineRules() {
    if (!m_pIOInterface) return;
    IO_LINE_RULES rules{};
    rules.bFrameGap = m_nModbusMode == 0;
    // ModbusTCP has no broadcast of its own that a line carries; a serial framing has one, also over
    // TCP to a gateway that forwards it to its line.
    rules.dwTurnaroundMs = m_nModbusMode == 2 ? 0 : m_nTurnaroundMs;
    m_pIOInterface->SetLineRules(rules);
}

HRESULT CModbusDriverHost::IOOnParameterModified(CString& name) {
    HRESULT result = S_OK;
    if (name.CompareNoCase("Varnel.ModbusMode") == 0 && m_pendingLayer) {
        // Built and checked by the configuration write: put in place with the table read with it.
        m_nModbusMode = m_Config.GetInt("Varnel.ModbusMode", 0);
        DestroyLayer();
        m_pModbusLayer = m_pendingLayer.release();
        ConfigureLayer(*m_pModbusLayer);
        std::memcpy(FunctionTable, m_pendingTable.get(), sizeof(CModbusFunction) * FUNCTION_TABLE_SIZE);
        m_pModbusLayer->bWaitSilenceOnError = m_Config.GetInt("Varnel.WaitSilenceOnError", 0) ? TRUE : FALSE;
        Log(logDriver, "New Modbus Mode set: %s...", m_pModbusLayer->GetName());
    } else if (name.CompareNoCase("Varnel.ModbusMode") == 0) {
        m_nModbusMode = m_Config.GetInt("Varnel.ModbusMode", 0);
        if (FAILED(CreateModbusLayer())) {
            Log(logDriver, "IOOnParameterModified Error: error creating ModbusLayer!");
            if (m_pModbusLayer) {
                Log(logDriver, "Destroying ModbusLayer...");
                DestroyLayer();
            }
            return E_OUTOFMEMORY;
        }
        Log(logDriver, "New Modbus Mode set: %s...", m_pModbusLayer->GetName());
        ApplyLineRules();
    }
    // The table in use changes with its text: the next request reads through the new one. A text
    // that does not parse (only a caller that did not check it first can bring one) changes nothing.
    if (name.CompareNoCase("Varnel.ConfigFile") == 0) {
        if (m_pendingTable) {
            std::memcpy(FunctionTable, m_pendingTable.get(), sizeof(CModbusFunction) * FUNCTION_TABLE_SIZE);
        } else {
            std::unique_ptr<CModbusFunction[]> table(new (std::nothrow)
                                                         CModbusFunction[FUNCTION_TABLE_SIZE]());
            CString text;
            m_Config.GetStr("Varnel.ConfigFile", text);
            if (table && ReadConfigText(text, table.get()))
                std::memcpy(FunctionTable, table.get(), sizeof(CModbusFunction) * FUNCTION_TABLE_SIZE);
            else
                Log(logDriver,
                    "Setting not applied: Varnel.ConfigFile does not parse, the table in use stays");
        }
    }
    if (name.CompareNoCase("Varnel.Olderaddr") == 0 && m_pModbusLayer) {
        m_pModbusLayer->bOlderAddr = m_Config.GetInt("Varnel.Olderaddr", 0);
        Log(logDriver, "Older Address %s...", m_pModbusLayer->bOlderAddr ? "Enabled" : "Disabled");
    }
    if (name.CompareNoCase("Varnel.UseDefaultSlaveAddress") == 0 && m_pModbusLayer) {
        m_pModbusLayer->bUseDefaultSlaveAddress = m_Config.GetInt("Varnel.UseDefaultSlaveAddress", 0);
        Log(logDriver, "Default Slave Address %s...",
            m_pModbusLayer->bUseDefaultSlaveAddress ? "Enabled" : "Disabled");
    }
    if (name.CompareNoCase("Varnel.DefaultSlaveAddress") == 0 && m_pModbusLayer) {
        m_pModbusLayer->byDefaultSlaveAddress =
            uint8_t(m_Config.GetUInt("Varnel.DefaultSlaveAddress", 0) & 0xFF);
        Log(logDriver, "Default Slave address modified to %u...",
            unsigned(m_pModbusLayer->byDefaultSlaveAddress));
    }
    // Unlike at construction, a zero delay keeps the flag: the pause is then 0 ms.
    if (name.CompareNoCase("Varnel.UseSwapAddressDelay") == 0)
        m_bUseSwapAddressDelay = m_Config.GetInt("Varnel.UseSwapAddressDelay", 0);
    if (name.CompareNoCase("Varnel.SwapAddressDelay") == 0) {
        // Out of range, the pause keeps its length.
        CString error;
        if (SettingInRange("Varnel.SwapAddressDelay", error))
            m_nSwapAddressDelay = m_Config.GetInt("Varnel.SwapAddressDelay", 0);
        else
            Log(logDriver, "Setting not applied: %s", error.c_str());
    }
    // Either key starts every slave anew; out of range, the demotion keeps its settings.
    if (name.CompareNoCase("Varnel.DemoteAfterTimeouts") == 0 ||
        name.CompareNoCase("Varnel.DemotePeriodMs") == 0) {
        CString error;
        if (!ApplyDemotionSettings(error)) Log(logDriver, "Setting not applied: %s", error.c_str());
    }
    if (name.CompareNoCase("Varnel.MaxRequestsInFlight") == 0) {
        CString error;
        if (!ApplyInFlightSetting(error)) Log(logDriver, "Setting not applied: %s", error.c_str());
    }
    if (name.CompareNoCase("Varnel.TurnaroundMs") == 0) {
        // Out of range, the turnaround keeps its length.
        CString error;
        if (SettingInRange("Varnel.TurnaroundMs", error)) {
            m_nTurnaroundMs = m_Config.GetUInt("Varnel.TurnaroundMs", m_nTurnaroundMs);
            ApplyLineRules();
        } else {
            Log(logDriver, "Setting not applied: %s", error.c_str());
        }
    }
    if (name.CompareNoCase("Varnel.WaitSilenceOnError") == 0 && m_pModbusLayer)
        m_pModbusLayer->bWaitSilenceOnError = m_Config.GetInt("Varnel.WaitSilenceOnError", 0);
    return result;
}

HRESULT CModbusDriverHost::IOReceiveBuffer(CBuffer& answer, CBuffer& request) {
    if (!m_pModbusLayer) return E_FAIL;
    if (m_pModbusLayer->Receive(answer, request)) return S_OK;
    // An exception answer is the slave's answer: the link does not repeat the request for it.
    return m_pModbusLayer->LastReception() == Reception::Exception ? IO_E_ANSWERED : E_FAIL;
}
