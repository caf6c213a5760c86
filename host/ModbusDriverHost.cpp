// CModbusDriverHost: settings, creation and replacement of the protocol layer, the answer callback.
#include "ModbusDriverHost.h"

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

// Reads the settings but creates no layer yet. m_nModbusMode has to be filled here because
// CreateModbusLayer, reached through Initialize, switches on the member and does not read the key
// itself.
CModbusDriverHost::CModbusDriverHost(HVALUE hSettings)
    : CDriverHost(hSettings), m_pModbusLayer(nullptr), m_bLogEnable(0), m_byLastSlave(0),
      m_bUseSwapAddressDelay(0), m_nSwapAddressDelay(0), m_nModbusMode(0) {
    m_bUseSwapAddressDelay = m_Config.GetInt("Varnel.UseSwapAddressDelay", 0);
    m_nSwapAddressDelay = m_Config.GetInt("Varnel.SwapAddressDelay", 0);
    m_nModbusMode = m_Config.GetInt("Varnel.ModbusMode", 0);
    // A flag that is on with a delay of 0 is turned off again, so SwapAddressPause returns at once
    // and does not track slave changes.
    if (m_bUseSwapAddressDelay) {
        if (m_nSwapAddressDelay == 0)
            m_bUseSwapAddressDelay = 0;
        else if (CString unused; SettingInRange("Varnel.SwapAddressDelay", unused))
            Log(logDriver, "Swap address delay ON (%i ms)", m_nSwapAddressDelay); // else Initialize refuses
    }
    // Out of range, Initialize refuses the start.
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
    // The first key refused ends the check, so error names that one only. The constructor has
    // already applied the demotion settings; doing it again loses nothing, as no transfer has been
    // counted yet.
    if (!SettingInRange("Varnel.SwapAddressDelay", error) || !ApplyDemotionSettings(error)) {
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

// Builds the layer for m_nModbusMode and then gives it its settings, all read afresh. It can fail
// with or without a layer left behind: a failed ReadConfigFile returns E_FAIL with m_pModbusLayer
// still set, so the caller must dispose of it.
HRESULT CModbusDriverHost::CreateModbusLayer() {
    const BOOL bOlderAddr = m_Config.GetInt("Varnel.Olderaddr", 0) ? TRUE : FALSE;
    if (bOlderAddr) Log(logDriver, "Older addressing mode set!");
    CString ioType;
    m_Config.GetStr("IO.Type", ioType);
    const bool bEthernet = ioType.Compare("Ethernet") == 0; // exact and case-sensitive on purpose

    // The old layer goes first, so a failure below cannot leave the host running in the previous
    // mode.
    DestroyLayer();
    switch (m_nModbusMode) {
    case 0:
        LogMode(1);
        m_pModbusLayer = new (std::nothrow) CModbusRTULayer(bOlderAddr, this);
        if (m_pModbusLayer) {
            Log(logDriver, "Selected RTU mode!");
            if (bEthernet) Log(logDriver, "Warning: Ethernet layer being used without ModbusTCP protocol!");
        }
        break;
    case 1:
        LogMode(2);
        m_pModbusLayer = new (std::nothrow) CModbusASCIILayer(bOlderAddr, this);
        if (m_pModbusLayer) {
            Log(logDriver, "Selected ASCII mode!");
            if (bEthernet) Log(logDriver, "Warning: Ethernet layer being used without ModbusTCP protocol!");
        }
        break;
    case 2:
        LogMode(1);
        m_pModbusLayer = new (std::nothrow) CModbusTCPLayer(bOlderAddr, this);
        if (m_pModbusLayer) {
            Log(logDriver, "Selected ModbusTCP protocol!");
            if (!bEthernet) Log(logDriver, "Warning: ModbusTCP protocol used without Ethernet Layer!");
        }
        break;
    // A mode other than 0, 1 or 2 creates nothing and ends in the null check below, with the same
    // result as a failed allocation.
    default:
        break;
    }
    if (!m_pModbusLayer) {
        Log(logDriver, "ModbusLayer creation failed!");
        return E_OUTOFMEMORY;
    }

    CString text;
    m_Config.GetStr("Varnel.ConfigFile", text);
    m_pModbusLayer->bUseDefaultSlaveAddress =
        m_Config.GetInt("Varnel.UseDefaultSlaveAddress", 0) ? TRUE : FALSE;
    // Only the low byte is kept: a setting of 258 gives slave 2, and 256 gives 0, which IORead
    // refuses as broadcast.
    m_pModbusLayer->byDefaultSlaveAddress = uint8_t(m_Config.GetUInt("Varnel.DefaultSlaveAddress", 0) & 0xFF);
    if (!ReadConfigFile(text, FunctionTable)) {
        Log(logDriver, "ReadConfigFile failed!");
        return E_FAIL;
    }
    m_pModbusLayer->bWaitSilenceOnError = m_Config.GetInt("Varnel.WaitSilenceOnError", 0) ? TRUE : FALSE;
    return S_OK;
}

// Each key is compared without regard to case, and an unknown name changes nothing and returns
// S_OK. A value out of range is only logged and also returns S_OK; the one failure returned is
// that of a new layer.
HRESULT CModbusDriverHost::IOOnParameterModified(CString& name) {
    HRESULT result = S_OK;
    if (name.CompareNoCase("Varnel.ModbusMode") == 0) {
        m_nModbusMode = m_Config.GetInt("Varnel.ModbusMode", 0);
        if (FAILED(CreateModbusLayer())) {
            Log(logDriver, "IOOnParameterModified Error: error creating ModbusLayer!");
            // A layer still present here is one whose configuration file could not be read. It is
            // removed so that half-configured layers are never used; IORead and IOReceiveBuffer
            // then fail on the null pointer until a later mode change succeeds.
            if (m_pModbusLayer) {
                Log(logDriver, "Destroying ModbusLayer...");
                DestroyLayer();
            }
            return E_OUTOFMEMORY;
        }
        Log(logDriver, "New Modbus Mode set: %s...", m_pModbusLayer->GetName());
    }
    // Without a layer the change is skipped but not lost, since CreateModbusLayer reads this key
    // again when it builds the next one. The same holds for the other layer settings below.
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
        // Both keys are checked whichever one changed, so a new period is also held back while the
        // stored count is out of range, and the line logged then names the count.
        if (!ApplyDemotionSettings(error)) Log(logDriver, "Setting not applied: %s", error.c_str());
    }
    if (name.CompareNoCase("Varnel.WaitSilenceOnError") == 0 && m_pModbusLayer)
        m_pModbusLayer->bWaitSilenceOnError = m_Config.GetInt("Varnel.WaitSilenceOnError", 0);
    return result;
}

// Receives one answer and notes in m_transfer how the attempt ended. Transact clears that record
// before SendReceive and afterwards judges from it whether the slave answered, timed out or
// neither.
HRESULT CModbusDriverHost::IOReceiveBuffer(CBuffer& answer, CBuffer& request) {
    if (!m_pModbusLayer) return E_FAIL;
    const BOOL ok = m_pModbusLayer->Receive(answer, request);
    // Must follow Receive, whose outcome it reports; the BOOL alone cannot tell silence from a bad
    // answer or an exception.
    const Reception how = m_pModbusLayer->LastReception();
    ++m_transfer.receptions;
    if (how == Reception::Answered || how == Reception::Exception) m_transfer.answered = true;
    // One damaged answer is enough to clear this for the whole transfer: silence, a failed check,
    // then silence again is not counted as a time-out against the slave.
    if (how != Reception::NoAnswer) m_transfer.noneCame = false;
    if (ok) return S_OK;
    // An exception answer is the slave's answer: the link does not repeat the request for it.
    return how == Reception::Exception ? IO_E_ANSWERED : E_FAIL;
}
