// The "Modbus" page: its template, data exchange, protocol option handlers, the function list
// editor, and import and export of function tables.
#include "ModbusConfigPage.h"

#include <cstring>
#include <vector>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>

#include "ModbusConfigPageFactory.h"
#include "../host/settings/DriverSettings.h"
#include "DriverName.h"

const char kModbusDriverName[] = MODBUSDRV_DRIVER_NAME;

namespace {

const DWORD kDigitsEdit = ES_NUMBER | WS_BORDER;
const UINT kDisabled = AFX_STATE_DISABLED;

// Selecting all of the default slave address once its focus change has completed.
const UINT WM_SELECT_ALL_DEFAULT_SLAVE = WM_APP + 1;

const char kInvalidSize[] =
    "Error: invalid type size!\nThe maximum size allowed is %u bytes.\nPlease enter a smaller size.";

bool IsBitText(const CString& text) {
    uint8_t code = 0;
    std::string why;
    return mbui::TextToCode(text, code, why) && IsBitFunction(code);
}

const char kDemoteAfter[] = "Varnel.DemoteAfterTimeouts";
const char kDemotePeriod[] = "Varnel.DemotePeriodMs";
const char kInFlight[] = "Varnel.MaxRequestsInFlight";
const char kTurnaround[] = "Varnel.TurnaroundMs";

// A number setting as the driver reads it: the table's default when missing or no number.
uint32_t NumberSetting(const CConfigData& config, const char* key) {
    return config.GetUInt(key, driver_settings::DriverSetting(key).def);
}

} // namespace

const AFX_DLGTEMPLATE& ModbusPageTemplate() {
    static const AFX_DLGTEMPLATE t = {
        IDD_MODBUS_PAGE,
        "Modbus",
        "MS Shell Dlg",
        8,
        345,
        247,
        WS_CHILD | WS_DISABLED | WS_CAPTION,
        {
            // In the page's reading order, which is its tab order: the function list, the editor beside
            // it row by row, the buttons below the editor and those below the list; then the protocol
            // options, the default slave address, the swap-address delay and wait-silence column. A
            // label comes just before the control its mnemonic leads to.
            {IDC_STATIC, AFX_CTL_GROUPBOX, "Modbus Functions", 7, 7, 334, 174, BS_GROUPBOX, 0, {}},
            {IDC_FUNCTION_LIST,
             AFX_CTL_LISTVIEW,
             nullptr,
             17,
             25,
             165,
             132,
             LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_EDITLABELS | WS_BORDER,
             0,
             {}},
            {IDC_EDITOR_FRAME, AFX_CTL_GROUPBOX, nullptr, 188, 22, 142, 118, BS_GROUPBOX, 0, {}},
            {IDC_LABEL_FUNCTION, AFX_CTL_LABEL, "Func.", 199, 39, 18, 12, 0, kDisabled, {}},
            {IDC_FUNCTION, AFX_CTL_EDIT, nullptr, 223, 39, 36, 12, kDigitsEdit, kDisabled, {}},
            {IDC_LABEL_READ, AFX_CTL_LABEL, "Read", 199, 59, 18, 12, 0, kDisabled, {}},
            {IDC_READ,
             AFX_CTL_COMBO_EDIT,
             nullptr,
             223,
             59,
             36,
             81,
             CBS_DROPDOWN | WS_VSCROLL,
             kDisabled,
             {"01", "02", "03", "04", "07", "20", "65 03", "200"}},
            {IDC_LABEL_DATA, AFX_CTL_LABEL, "Data", 263, 59, 16, 12, 0, kDisabled, {}},
            {IDC_DATA,
             AFX_CTL_COMBO_LIST,
             nullptr,
             283,
             59,
             36,
             89,
             CBS_DROPDOWNLIST | WS_VSCROLL,
             kDisabled,
             {"char", "byte", "int8", "int16", "int32", "word", "dword", "float", "double", "string", "bcd"}},
            {IDC_BIT,
             AFX_CTL_COMBO_EDIT,
             nullptr,
             283,
             59,
             36,
             89,
             CBS_DROPDOWN,
             kDisabled | AFX_STATE_HIDDEN,
             {}},
            {IDC_LABEL_WRITE, AFX_CTL_LABEL, "Write", 199, 74, 18, 12, 0, kDisabled, {}},
            {IDC_WRITE,
             AFX_CTL_COMBO_EDIT,
             nullptr,
             223,
             74,
             36,
             76,
             CBS_DROPDOWN | WS_VSCROLL,
             kDisabled,
             {"05", "06", "15", "16", "21", "65 01", "65 02"}},
            {IDC_LABEL_SIZE, AFX_CTL_LABEL, "Si&ze", 263, 74, 14, 12, 0, kDisabled, {}},
            {IDC_SIZE, AFX_CTL_EDIT, nullptr, 283, 74, 36, 12, kDigitsEdit, kDisabled, {}},
            {IDC_REV_FRAME, AFX_CTL_CHECKBOX, "Rev. Frame", 199, 95, 53, 10, BS_AUTOCHECKBOX, kDisabled, {}},
            {IDC_SWAP_BYTE, AFX_CTL_CHECKBOX, "Swap Byte", 259, 95, 50, 10, BS_AUTOCHECKBOX, kDisabled, {}},
            {IDC_SWAP_WORD, AFX_CTL_CHECKBOX, "Swap Word", 199, 106, 50, 10, BS_AUTOCHECKBOX, kDisabled, {}},
            {IDC_SWAP_DWORD,
             AFX_CTL_CHECKBOX,
             "Swap DWord",
             259,
             106,
             56,
             10,
             BS_AUTOCHECKBOX,
             kDisabled,
             {}},
            {IDC_EDITOR_OK, AFX_CTL_PUSHBUTTON, "OK", 218, 121, 36, 14, BS_PUSHBUTTON, kDisabled, {}},
            {IDC_EDITOR_CANCEL, AFX_CTL_PUSHBUTTON, "Cancel", 257, 121, 36, 14, BS_PUSHBUTTON, kDisabled, {}},
            {IDC_ADD, AFX_CTL_PUSHBUTTON, "Add", 201, 144, 36, 14, BS_PUSHBUTTON, 0, {}},
            {IDC_EDIT, AFX_CTL_PUSHBUTTON, "Edit", 239, 144, 36, 14, BS_PUSHBUTTON, 0, {}},
            {IDC_REMOVE, AFX_CTL_PUSHBUTTON, "Remove", 277, 144, 36, 14, BS_PUSHBUTTON, 0, {}},
            {IDC_IMPORT,
             AFX_CTL_PUSHBUTTON,
             "Import Configuration ...",
             17,
             161,
             80,
             14,
             BS_PUSHBUTTON,
             0,
             {}},
            {IDC_EXPORT,
             AFX_CTL_PUSHBUTTON,
             "Export Configuration ...",
             102,
             161,
             80,
             14,
             BS_PUSHBUTTON,
             0,
             {}},
            {IDC_PROTOCOL_FRAME, AFX_CTL_GROUPBOX, "Protocol options", 7, 184, 103, 54, BS_GROUPBOX, 0, {}},
            {IDC_STATIC, AFX_CTL_LABEL, "Modbus mode:", 13, 195, 63, 8, 0, 0, {}},
            {IDC_MODBUS_MODE,
             AFX_CTL_COMBO_LIST,
             nullptr,
             13,
             205,
             90,
             58,
             CBS_DROPDOWNLIST | WS_VSCROLL,
             0,
             {"RTU Mode", "ASCII Mode", "ModbusTCP"}},
            {IDC_OLDER_ADDRESS,
             AFX_CTL_CHECKBOX,
             "Use Older Ad&dress",
             13,
             224,
             77,
             8,
             BS_AUTOCHECKBOX,
             0,
             {}},
            {IDC_DEFAULT_SLAVE_FRAME,
             AFX_CTL_GROUPBOX,
             "Default Slave Address",
             122,
             184,
             100,
             54,
             BS_GROUPBOX,
             0,
             {}},
            {IDC_DEFAULT_SLAVE, AFX_CTL_EDIT, nullptr, 128, 205, 86, 13, kDigitsEdit | ES_NOHIDESEL, 0, {}},
            {IDC_FORCE_DEFAULT,
             AFX_CTL_CHECKBOX,
             "Force Default Address",
             128,
             224,
             85,
             8,
             BS_AUTOCHECKBOX,
             0,
             {}},
            {IDC_USE_SWAP_DELAY,
             AFX_CTL_CHECKBOX,
             "Use swap address delay",
             233,
             191,
             90,
             10,
             BS_AUTOCHECKBOX,
             0,
             {}},
            {IDC_SWAP_DELAY, AFX_CTL_EDIT, nullptr, 233, 203, 85, 12, kDigitsEdit | ES_NOHIDESEL, 0, {}},
            {IDC_SWAP_DELAY_UNIT, AFX_CTL_LABEL, "ms", 321, 204, 10, 9, 0, 0, {}},
            {IDC_WAIT_SILENCE,
             AFX_CTL_CHECKBOX,
             "Wait Silence on error",
             233,
             224,
             83,
             8,
             BS_AUTOCHECKBOX,
             0,
             {}},
        },
    };
    return t;
}

const AFX_DLGTEMPLATE& ModbusPageLayout() {
    static const AFX_DLGTEMPLATE t = [] {
        AFX_DLGTEMPLATE page = ModbusPageTemplate();
        page.cy += 34 + 30 + 30;
        const std::vector<AFX_DLGITEM> group = {
            {IDC_DEMOTION_FRAME,
             AFX_CTL_GROUPBOX,
             "Slaves that do not answer",
             7,
             242,
             334,
             32,
             BS_GROUPBOX,
             0,
             {}},
            {IDC_STATIC, AFX_CTL_LABEL, "Demote a slave after", 13, 257, 72, 8, 0, 0, {}},
            {IDC_DEMOTE_AFTER, AFX_CTL_EDIT, nullptr, 87, 255, 24, 12, kDigitsEdit | ES_NOHIDESEL, 0, {}},
            {IDC_STATIC, AFX_CTL_LABEL, "time-outs in a row (0: never), for", 115, 257, 124, 8, 0, 0, {}},
            {IDC_DEMOTE_PERIOD, AFX_CTL_EDIT, nullptr, 241, 255, 44, 12, kDigitsEdit | ES_NOHIDESEL, 0, {}},
            {IDC_STATIC, AFX_CTL_LABEL, "ms", 289, 257, 12, 8, 0, 0, {}},
            {IDC_IN_FLIGHT_FRAME, AFX_CTL_GROUPBOX, "ModbusTCP", 7, 276, 334, 28, BS_GROUPBOX, 0, {}},
            {IDC_STATIC, AFX_CTL_LABEL, "Requests in flight at most", 13, 289, 90, 8, 0, 0, {}},
            {IDC_IN_FLIGHT, AFX_CTL_EDIT, nullptr, 105, 287, 24, 12, kDigitsEdit | ES_NOHIDESEL, 0, {}},
            {IDC_STATIC,
             AFX_CTL_LABEL,
             "(1 to 16; 1: one request after the other)",
             133,
             289,
             150,
             8,
             0,
             0,
             {}},
            {IDC_TURNAROUND_FRAME,
             AFX_CTL_GROUPBOX,
             "Broadcasts (RTU and ASCII)",
             7,
             306,
             334,
             28,
             BS_GROUPBOX,
             0,
             {}},
            {IDC_STATIC, AFX_CTL_LABEL, "After a broadcast, wait", 13, 319, 80, 8, 0, 0, {}},
            {IDC_TURNAROUND, AFX_CTL_EDIT, nullptr, 95, 317, 36, 12, kDigitsEdit | ES_NOHIDESEL, 0, {}},
            {IDC_STATIC,
             AFX_CTL_LABEL,
             "ms before the next request (turnaround)",
             135,
             319,
             150,
             8,
             0,
             0,
             {}},
        };
        page.items.insert(page.items.end(), group.begin(), group.end());
        return page;
    }();
    return t;
}

CPropertyPage* CreateModbusConfigPage(CConfigData* config) {
    // The template is data of this module, so no resource context needs switching.
    return new CModbusConfigPage(config);
}

// ---------------------------------------------------------------------------------------------
// Construction, data exchange, window start and end

CModbusConfigPage::CModbusConfigPage(CConfigData* pConfig)
    : CPropertyPage(&ModbusPageLayout()), m_pConfig(pConfig),
      m_pTable(std::make_unique<std::array<CModbusFunction, FUNCTION_TABLE_SIZE>>()) {
    m_pTable->fill(CModbusFunction{});
}

CModbusConfigPage::~CModbusConfigPage() {
    FreeRows();
}

BEGIN_MESSAGE_MAP(CModbusConfigPage, CPropertyPage)
ON_WM_DESTROY()
ON_EN_SETFOCUS(IDC_DEFAULT_SLAVE, OnDefaultSlaveSetFocus)
ON_EN_KILLFOCUS(IDC_DEFAULT_SLAVE, OnDefaultSlaveKillFocus)
ON_MESSAGE(WM_SELECT_ALL_DEFAULT_SLAVE, OnSelectAllDefaultSlave)
ON_BN_CLICKED(IDC_FORCE_DEFAULT, OnTakeClicked)
ON_BN_CLICKED(IDC_OLDER_ADDRESS, OnTakeClicked)
ON_BN_CLICKED(IDC_USE_SWAP_DELAY, OnUseSwapDelayClicked)
ON_NOTIFY(NM_CLICK, IDC_FUNCTION_LIST, OnListClick)
ON_NOTIFY(NM_DBLCLK, IDC_FUNCTION_LIST, OnListDoubleClick)
ON_NOTIFY(NM_SETFOCUS, IDC_FUNCTION_LIST, OnListSetFocus)
ON_NOTIFY(LVN_GETDISPINFO, IDC_FUNCTION_LIST, OnListGetDispInfo)
ON_NOTIFY(LVN_ENDLABELEDIT, IDC_FUNCTION_LIST, OnListEndLabelEdit)
ON_CBN_SELCHANGE(IDC_READ, OnReadPicked)
ON_CBN_SELCHANGE(IDC_WRITE, OnWritePicked)
ON_CBN_SELCHANGE(IDC_DATA, OnDataPicked)
ON_BN_CLICKED(IDC_ADD, OnAdd)
ON_BN_CLICKED(IDC_EDIT, OnEdit)
ON_BN_CLICKED(IDC_REMOVE, OnRemove)
ON_BN_CLICKED(IDC_EDITOR_OK, OnEditorOK)
ON_BN_CLICKED(IDC_EDITOR_CANCEL, OnEditorCancel)
ON_BN_CLICKED(IDC_IMPORT, OnImport)
ON_BN_CLICKED(IDC_EXPORT, OnExport)
END_MESSAGE_MAP()

void CModbusConfigPage::DoDataExchange(CDataExchange* pDX) {
    CPropertyPage::DoDataExchange(pDX);
    // The settings bag is the only store of the protocol options: a show reloads them.
    if (!pDX->m_bSaveAndValidate) {
        m_nOlderAddr = m_pConfig->GetInt("Varnel.Olderaddr", m_nOlderAddr);
        m_nModbusMode = m_pConfig->GetInt("Varnel.ModbusMode", m_nModbusMode);
        m_nUseSwapDelay = m_pConfig->GetInt("Varnel.UseSwapAddressDelay", m_nUseSwapDelay);
        m_nWaitSilence = m_pConfig->GetInt("Varnel.WaitSilenceOnError", m_nWaitSilence);
        m_strSwapDelay.Format("%i", int(m_pConfig->GetInt("Varnel.SwapAddressDelay", 0)));
        m_strDemoteAfter.Format("%u", unsigned(NumberSetting(*m_pConfig, kDemoteAfter)));
        m_strDemotePeriod.Format("%u", unsigned(NumberSetting(*m_pConfig, kDemotePeriod)));
        m_strInFlight.Format("%u", unsigned(NumberSetting(*m_pConfig, kInFlight)));
        m_strTurnaround.Format("%u", unsigned(NumberSetting(*m_pConfig, kTurnaround)));
    }

    DDX_Control(pDX, IDC_BIT, m_cbBit);
    DDX_Control(pDX, IDC_SWAP_DELAY_UNIT, m_stSwapDelayUnit);
    DDX_Control(pDX, IDC_SWAP_DELAY, m_edSwapDelay);
    DDX_Control(pDX, IDC_DEFAULT_SLAVE_FRAME, m_grDefaultSlave);
    DDX_Control(pDX, IDC_DEFAULT_SLAVE, m_edDefaultSlave);
    DDX_Control(pDX, IDC_EDITOR_FRAME, m_grEditor);
    DDX_Control(pDX, IDC_LABEL_WRITE, m_stWrite);
    DDX_Control(pDX, IDC_LABEL_SIZE, m_stSize);
    DDX_Control(pDX, IDC_LABEL_READ, m_stRead);
    DDX_Control(pDX, IDC_LABEL_FUNCTION, m_stFunction);
    DDX_Control(pDX, IDC_LABEL_DATA, m_stData);
    DDX_Control(pDX, IDC_FUNCTION, m_edFunction);
    DDX_Control(pDX, IDC_EDITOR_OK, m_btEditorOK);
    DDX_Control(pDX, IDC_EDITOR_CANCEL, m_btEditorCancel);
    DDX_Control(pDX, IDC_SWAP_DWORD, m_ckSwapDWord);
    DDX_Control(pDX, IDC_SWAP_WORD, m_ckSwapWord);
    DDX_Control(pDX, IDC_REV_FRAME, m_ckRevFrame);
    DDX_Control(pDX, IDC_SWAP_BYTE, m_ckSwapByte);
    DDX_Control(pDX, IDC_ADD, m_btAdd);
    DDX_Control(pDX, IDC_EDIT, m_btEdit);
    DDX_Control(pDX, IDC_REMOVE, m_btRemove);
    DDX_Control(pDX, IDC_SIZE, m_edSize);
    DDX_Control(pDX, IDC_DATA, m_cbData);
    DDX_Control(pDX, IDC_WRITE, m_cbWrite);
    DDX_Control(pDX, IDC_READ, m_cbRead);
    DDX_Control(pDX, IDC_FUNCTION_LIST, m_list);

    DDX_Text(pDX, IDC_FUNCTION, m_strFunction);
    DDX_CBString(pDX, IDC_READ, m_strRead);
    DDX_CBString(pDX, IDC_WRITE, m_strWrite);
    DDX_CBString(pDX, IDC_DATA, m_strDataType);
    DDX_Check(pDX, IDC_REV_FRAME, m_nReverseFrame);
    DDX_Text(pDX, IDC_SIZE, m_strSize);
    DDX_Check(pDX, IDC_SWAP_BYTE, m_nSwapByte);
    DDX_Check(pDX, IDC_SWAP_DWORD, m_nSwapDWord);
    DDX_Check(pDX, IDC_SWAP_WORD, m_nSwapWord);
    DDX_Check(pDX, IDC_OLDER_ADDRESS, m_nOlderAddr);
    DDX_Text(pDX, IDC_DEFAULT_SLAVE, m_strDefaultSlave);
    DDX_CBIndex(pDX, IDC_MODBUS_MODE, m_nModbusMode);
    DDX_Check(pDX, IDC_FORCE_DEFAULT, m_nForceDefault);
    DDX_Text(pDX, IDC_SWAP_DELAY, m_strSwapDelay);
    DDX_Check(pDX, IDC_USE_SWAP_DELAY, m_nUseSwapDelay);
    DDX_CBString(pDX, IDC_BIT, m_strBit);
    DDX_Check(pDX, IDC_WAIT_SILENCE, m_nWaitSilence);
    DDX_Text(pDX, IDC_DEMOTE_AFTER, m_strDemoteAfter);
    DDX_Text(pDX, IDC_DEMOTE_PERIOD, m_strDemotePeriod);
    DDX_Text(pDX, IDC_IN_FLIGHT, m_strInFlight);
    DDX_Text(pDX, IDC_TURNAROUND, m_strTurnaround);

    if (pDX->m_bSaveAndValidate) {
        m_pConfig->PutInt("Varnel.ModbusMode", m_nModbusMode);
        m_pConfig->PutInt("Varnel.Olderaddr", m_nOlderAddr);
        m_pConfig->PutInt("Varnel.UseSwapAddressDelay", m_nUseSwapDelay);
        m_pConfig->PutInt("Varnel.SwapAddressDelay", mbui::DecimalValue(m_strSwapDelay));
        m_pConfig->PutInt("Varnel.WaitSilenceOnError", m_nWaitSilence);
        // Stored as typed; OnApply refuses a value the driver would not start with.
        m_pConfig->PutUInt(kDemoteAfter, uint32_t(mbui::DecimalValue(m_strDemoteAfter)));
        m_pConfig->PutUInt(kDemotePeriod, uint32_t(mbui::DecimalValue(m_strDemotePeriod)));
        m_pConfig->PutUInt(kInFlight, uint32_t(mbui::DecimalValue(m_strInFlight)));
        m_pConfig->PutUInt(kTurnaround, uint32_t(mbui::DecimalValue(m_strTurnaround)));
    }
}

BOOL CModbusConfigPage::OnInitDialog() {
    CPropertyPage::OnInitDialog();

    // Widths in dialog units (about 40 and 50 pixels at 96 dpi), so that the columns grow with the
    // page's font and its DPI as the list does, instead of clipping at 150 %.
    static const struct {
        const char* heading;
        LONG width;
    } kColumns[] = {{"Func.", 27}, {"Read", 27}, {"Write", 27}, {"Data", 33}, {"Size", 27}};
    for (int i = 0; i < int(std::size(kColumns)); ++i) {
        RECT r{0, 0, kColumns[i].width, 0};
        MapDialogRect(&r);
        m_list.InsertColumn(i, kColumns[i].heading, LVCFMT_LEFT, int(r.right));
    }

    m_strDefaultSlave.Format("%u", unsigned(m_pConfig->GetUInt("Varnel.DefaultSlaveAddress", 0)));
    m_nForceDefault = m_pConfig->GetInt("Varnel.UseDefaultSlaveAddress", 0);
    UpdateData(FALSE);

    CString text;
    m_pConfig->GetStr("Varnel.ConfigFile", text, "");
    ParseIntoPageTable(text);
    RefillFunctionList();

    m_cbBit.SetWindowText("Bit");
    UpdateData(TRUE);
    m_edSwapDelay.EnableWindow(m_nUseSwapDelay != 0);
    m_stSwapDelayUnit.EnableWindow(m_nUseSwapDelay != 0);
    UpdateData(FALSE);
    return TRUE;
}

void CModbusConfigPage::StorePageSettings() {
    const CString text = StoreFunctionTable();
    m_pConfig->PutUInt("Varnel.DefaultSlaveAddress", uint32_t(mbui::DecimalValue(m_strDefaultSlave)));
    m_pConfig->PutInt("Varnel.UseDefaultSlaveAddress", m_nForceDefault);
    m_pConfig->PutStr("Varnel.ConfigFile", text);
}

void CModbusConfigPage::OnDestroy() {
    StorePageSettings();
    CPropertyPage::OnDestroy();
}

BOOL CModbusConfigPage::OnApply() {
    // The driver refuses to start with one of these settings out of its range: say so here, where
    // it can still be put right.
    const struct {
        const char* key;
        const char* label;
        int id;
    } ranged[] = {{kDemoteAfter, "Demote a slave after", IDC_DEMOTE_AFTER},
                  {kDemotePeriod, "Demotion period", IDC_DEMOTE_PERIOD},
                  {kInFlight, "Requests in flight", IDC_IN_FLIGHT},
                  {kTurnaround, "Turnaround after a broadcast", IDC_TURNAROUND}};
    for (const auto& d : ranged) {
        const halvex_settings::SettingRule& range = driver_settings::DriverSetting(d.key);
        CString text;
        m_pConfig->GetStr(d.key, text, "");
        if (driver_settings::CheckDriverSetting(range, text.str()).empty()) continue;
        CString msg;
        msg.Format("%s: please enter a number from %u to %u.", d.label, unsigned(range.lo),
                   unsigned(range.hi));
        Error(msg);
        if (CWnd* edit = GetDlgItem(d.id)) edit->SetFocus();
        return FALSE;
    }
    const int mode = m_pConfig->GetInt("Varnel.ModbusMode", 0);
    CString type;
    m_pConfig->GetStr("IO.Type", type, "");
    const bool ethernet = type == "Ethernet";
    if (mode == 2 && !ethernet) {
        if (MessageBox(
                "You have selected the ModbusTCP mode without the Ethernet TCP/IP layer. That is not a "
                "default choice. Are you sure you want to use ModbusTCP without Ethernet TCP/IP?",
                kModbusDriverName, MB_ICONWARNING | MB_YESNO) == IDNO)
            return FALSE;
    } else if (mode != 2 && ethernet) {
        CString question =
            "You have selected the Ethernet TCP/IP layer without the ModbusTCP mode. That is not a "
            "default choice. Are you sure you want to use Ethernet TCP/IP layer with ";
        question += mode == 1 ? "ASCII " : "RTU ";
        question += "mode?\n";
        if (MessageBox(question, kModbusDriverName, MB_ICONWARNING | MB_YESNO) == IDNO) return FALSE;
    }
    // What is applied is what the bag holds: an Apply that a cancel follows keeps the rows and the
    // default slave address as they are now.
    StorePageSettings();
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Protocol options

void CModbusConfigPage::OnDefaultSlaveSetFocus() {
    PostMessage(WM_SELECT_ALL_DEFAULT_SLAVE);
}

LRESULT CModbusConfigPage::OnSelectAllDefaultSlave(WPARAM, LPARAM) {
    m_edDefaultSlave.SetSel(0, -1);
    return 0;
}

void CModbusConfigPage::OnDefaultSlaveKillFocus() {
    UpdateData(TRUE);
    const unsigned address = unsigned(mbui::DecimalValue(m_strDefaultSlave));
    const halvex_settings::SettingRule& range = driver_settings::DriverSetting("Varnel.DefaultSlaveAddress");
    if (IsWindowVisible() && (address < range.lo || address > range.hi)) {
        Error("Invalid default slave address: address must be from 1 to 255!\nPlease specify an valid "
              "address!");
        m_edDefaultSlave.SetFocus();
    }
}

void CModbusConfigPage::OnTakeClicked() {
    UpdateData(TRUE);
}

void CModbusConfigPage::OnUseSwapDelayClicked() {
    UpdateData(TRUE);
    m_edSwapDelay.EnableWindow(m_nUseSwapDelay != 0);
    m_stSwapDelayUnit.EnableWindow(m_nUseSwapDelay != 0);
    UpdateData(FALSE);
}

// ---------------------------------------------------------------------------------------------
// Rows and the page's own table

// The page never touches the process table: a running host may read it from another thread
// at any moment, and it must see its own settings' table, not the rows of an open page.
bool CModbusConfigPage::ParseIntoPageTable(const char* text) {
    return ParseIntoPageTable(functext::Parse(text));
}

bool CModbusConfigPage::ParseIntoPageTable(const functext::ParseResult& parsed) {
    if (ReadConfigText(parsed, m_pTable->data())) return true;
    // A failed read keeps in the destination what it had read before the error; the list shows
    // nothing of a text that does not parse.
    m_pTable->fill(CModbusFunction{});
    return false;
}

CString CModbusConfigPage::StoreFunctionTable() {
    // Rendered from a table of rows in row order, as the text has always listed them.
    std::vector<CModbusFunction> rows(FUNCTION_TABLE_SIZE);
    int index = 0;
    for (void* p : m_rows) {
        // The editor never lets more rows in than the table holds; a surplus could not be stored.
        if (index >= FUNCTION_TABLE_SIZE) break;
        rows[size_t(index++)] = mbui::EntryFromRow(*static_cast<const CFunctionRow*>(p));
    }
    return WriteConfigText(rows.data());
}

void CModbusConfigPage::FreeRows() {
    while (!m_rows.IsEmpty())
        delete static_cast<CFunctionRow*>(m_rows.RemoveHead());
}

void CModbusConfigPage::RefillFunctionList() {
    m_list.DeleteAllItems();
    FreeRows();

    for (const CModbusFunction& entry : *m_pTable) {
        if (entry.wFunction == 0) continue;
        CFunctionRow* row = new (std::nothrow) CFunctionRow(mbui::RowFromEntry(entry));
        if (!row) {
            Error("ERROR: out of memory!");
            break;
        }
        m_rows.AddTail(row);
        m_list.InsertItem(LVIF_TEXT | LVIF_PARAM, m_list.GetItemCount(), LPSTR_TEXTCALLBACK, 0, 0, 0,
                          reinterpret_cast<LPARAM>(row));
    }

    m_strFunction.Format("%02u", unsigned(FirstFreeFunctionNumber()));
    UpdateData(FALSE);
    m_cbRead.SetCurSel(0);
    m_cbWrite.SetCurSel(0);
    m_cbData.SetCurSel(0);
    if (m_cbData.GetCurSel() >= 0) SizeFromDataType();
    UpdateData(TRUE);
    UpdateEditorLayout();
    UpdateData(FALSE);
}

uint16_t CModbusConfigPage::FirstFreeFunctionNumber() const {
    uint16_t n = 1;
    for (bool matched = true; matched;) {
        matched = false;
        for (void* p : m_rows) {
            if (uint16_t(mbui::DecimalValue(static_cast<const CFunctionRow*>(p)->strFunction)) == n) {
                ++n;
                matched = true;
                break;
            }
        }
    }
    return n;
}

void CModbusConfigPage::UpdateEditorLayout() {
    const int read = m_cbRead.GetCurSel();
    const int write = m_cbWrite.GetCurSel();
    if (read == 0 || read == 1 || write == 0 || write == 2) {
        m_cbBit.ShowWindow(SW_SHOW);
        m_cbBit.SetWindowText("Bit");
        m_cbData.ShowWindow(SW_HIDE);
        m_edSize.ShowWindow(SW_HIDE);
        m_stSize.ShowWindow(SW_HIDE);
    } else {
        m_cbBit.ShowWindow(SW_HIDE);
        m_cbData.ShowWindow(SW_SHOW);
        if (m_cbData.GetCurSel() < 0) {
            m_strSize = "0";
            m_edSize.SetWindowText("0");
            m_edSize.EnableWindow(FALSE);
        }
        m_edSize.ShowWindow(SW_SHOW);
        m_stSize.ShowWindow(SW_SHOW);
    }
}

// ---------------------------------------------------------------------------------------------
// The list

void CModbusConfigPage::OnListGetDispInfo(NMHDR* pNMHDR, LRESULT* pResult) {
    *pResult = 0;
    auto* info = reinterpret_cast<NMLVDISPINFO*>(pNMHDR);
    LVITEM& item = info->item;
    if (!(item.mask & LVIF_TEXT) || !item.pszText || item.cchTextMax <= 0) return;
    item.pszText[0] = '\0';
    const auto* row = reinterpret_cast<const CFunctionRow*>(item.lParam);
    if (!row && item.iItem >= 0 && item.iItem < m_list.GetItemCount())
        row = reinterpret_cast<const CFunctionRow*>(m_list.GetItemData(item.iItem));
    if (!row) return;
    const CString* texts[] = {&row->strFunction, &row->strRead, &row->strWrite, &row->strDataType,
                              &row->strSize};
    if (item.iSubItem < 0 || item.iSubItem >= int(std::size(texts))) return;
    const CString& text = *texts[item.iSubItem];
    const size_t n = std::min(size_t(text.GetLength()), size_t(item.cchTextMax) - 1);
    std::memcpy(item.pszText, text.c_str(), n);
    item.pszText[n] = '\0';
}

void CModbusConfigPage::OnListEndLabelEdit(NMHDR*, LRESULT* pResult) {
    // The list's texts are the rows' texts; a label typed in place is not a way to change them.
    *pResult = 0;
}

// Selects the first item (from the second on, then the first) whose text begins with the row's
// text; with none, the box has no selection. An editable box then keeps the row's text as its edit
// text, so that a code typed by the user survives loading its row (and editing it again).
void CModbusConfigPage::SelectRowText(CComboBox& box, const CString& text, bool bEditable) {
    if (box.SelectString(0, text) != CB_ERR) return;
    box.SetCurSel(-1);
    if (bEditable) box.SetWindowText(text);
}

void CModbusConfigPage::LoadSelectedRow() {
    const int mark = m_list.GetSelectionMark();
    if (mark >= 0 && mark < m_list.GetItemCount()) {
        if (const auto* row = reinterpret_cast<const CFunctionRow*>(m_list.GetItemData(mark))) {
            m_strFunction = row->strFunction;
            m_strSize = row->strSize;
            m_nReverseFrame = row->nReverseFrame;
            m_nSwapByte = row->nSwapByte;
            m_nSwapWord = row->nSwapWord;
            m_nSwapDWord = row->nSwapDWord;
            UpdateData(FALSE);
            SelectRowText(m_cbRead, row->strRead, true);
            SelectRowText(m_cbWrite, row->strWrite, true);
            SelectRowText(m_cbData, row->strDataType, false);
        }
    }
    UpdateEditorLayout();
}

void CModbusConfigPage::OnListClick(NMHDR*, LRESULT* pResult) {
    *pResult = 0;
    LoadSelectedRow();
}

void CModbusConfigPage::OnListDoubleClick(NMHDR*, LRESULT* pResult) {
    *pResult = 0;
    OnEdit();
}

void CModbusConfigPage::OnListSetFocus(NMHDR*, LRESULT* pResult) {
    *pResult = 0;
    const int count = m_list.GetItemCount();
    if (count > 0) {
        m_list.SetSelectionMark(count - 1);
        m_list.SetItemState(count - 1, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    }
    LoadSelectedRow();
}

// ---------------------------------------------------------------------------------------------
// The editor

void CModbusConfigPage::OnReadPicked() {
    const int read = m_cbRead.GetCurSel();
    const int write = m_cbWrite.GetCurSel();
    if (read == 0 || read == 1) {
        if (write != 0 && write != 2) m_cbWrite.SetCurSel(2);
    } else if (write == 0 || write == 2) {
        m_cbWrite.SetCurSel(3);
    }
    UpdateEditorLayout();
}

void CModbusConfigPage::OnWritePicked() {
    const int read = m_cbRead.GetCurSel();
    const int write = m_cbWrite.GetCurSel();
    if (write == 0 || write == 2) {
        if (read != 0 && read != 1) m_cbRead.SetCurSel(0);
    } else if (read == 0 || read == 1) {
        m_cbRead.SetCurSel(2);
    }
    UpdateEditorLayout();
}

// The size follows the type: fixed for the named sizes, typed by the user for "string" and "bcd".
void CModbusConfigPage::SizeFromDataType() {
    UpdateData(TRUE);
    const unsigned size = mbui::TypeSizeOfName(m_strDataType);
    m_strSize.Format("%u", size);
    m_edSize.EnableWindow(size == 0);
    UpdateData(FALSE);
}

void CModbusConfigPage::OnDataPicked() {
    if (m_cbData.GetCurSel() < 0) return;
    SizeFromDataType();
}

void CModbusConfigPage::EnableEditor(BOOL bEnable) {
    CWnd* editor[] = {&m_edFunction,  &m_ckRevFrame, &m_ckSwapByte,     &m_ckSwapWord,
                      &m_ckSwapDWord, &m_edSize,     &m_cbData,         &m_cbWrite,
                      &m_cbRead,      &m_btEditorOK, &m_btEditorCancel, &m_stFunction,
                      &m_stRead,      &m_stWrite,    &m_stData,         &m_stSize};
    for (CWnd* w : editor)
        w->EnableWindow(bEnable);
    m_btRemove.EnableWindow(!bEnable);
    m_btEdit.EnableWindow(!bEnable);
    m_btAdd.EnableWindow(!bEnable);
}

void CModbusConfigPage::FocusEdit(CEdit& edit) {
    edit.SetFocus();
    edit.SetSel(0, -1);
    edit.SendMessage(EM_SCROLLCARET);
}

int CModbusConfigPage::Error(const char* text, UINT icon) {
    return MessageBox(text, kModbusDriverName, icon | MB_OK);
}

BOOL CModbusConfigPage::PreTranslateMessage(MSG* pMsg) {
    // On the editor's own buttons Enter and Escape belong to the editor: Enter presses the button
    // that has the focus, Escape cancels the entry. Everywhere else they are the dialog's.
    const bool editorButton =
        pMsg->hwnd && (pMsg->hwnd == m_btEditorOK.m_hWnd || pMsg->hwnd == m_btEditorCancel.m_hWnd);
    if (pMsg->message == WM_KEYDOWN && editorButton &&
        (pMsg->wParam == VK_RETURN || pMsg->wParam == VK_ESCAPE)) {
        if (pMsg->wParam == VK_RETURN && pMsg->hwnd == m_btEditorOK.m_hWnd)
            OnEditorOK();
        else
            OnEditorCancel();
        return TRUE;
    }
    return CPropertyPage::PreTranslateMessage(pMsg);
}

void CModbusConfigPage::OnAdd() {
    // The table holds 500 functions; a 501st row could never be stored.
    if (m_rows.GetCount() >= FUNCTION_TABLE_SIZE) {
        CString text;
        text.Format("Error: the function list is full!\nAt most %d functions can be stored.\nPlease remove a "
                    "function before adding another one.",
                    int(FUNCTION_TABLE_SIZE));
        Error(text);
        return;
    }
    UpdateData(TRUE);
    m_nEditorMode = 1;
    EnableEditor(TRUE);

    m_strFunction.Format("%02u", unsigned(FirstFreeFunctionNumber()));
    m_strSize.Empty();
    m_nReverseFrame = m_nSwapByte = m_nSwapWord = m_nSwapDWord = 0;
    UpdateData(FALSE);
    if (m_cbData.GetCurSel() < 0) m_cbData.SetCurSel(0);
    if (m_cbData.GetCurSel() >= 0) SizeFromDataType();

    m_list.Invalidate();
    UpdateData(FALSE);
    m_list.EnableWindow(FALSE);
    // The entry starts in the function number (Add, now disabled, had the focus), so that the keys
    // alone make it.
    FocusEdit(m_edFunction);
}

void CModbusConfigPage::OnEdit() {
    // The row the selection is on, also when the keyboard moved the selection there (which loads
    // no row): the editor must not start from another row's values and write them into this one.
    LoadSelectedRow();
    UpdateData(TRUE);
    m_nEditorMode = 0;
    EnableEditor(TRUE);
    m_list.EnableWindow(FALSE);
    if (unsigned(mbui::DecimalValue(m_strSize)) > mbui::kMaxTypeSize) {
        CString text;
        text.Format(kInvalidSize, mbui::kMaxTypeSize);
        Error(text);
        FocusEdit(m_edSize);
        return;
    }
    FocusEdit(m_edFunction);
}

void CModbusConfigPage::OnRemove() {
    const int mark = m_list.GetSelectionMark();
    if (mark >= 0 && mark < m_list.GetItemCount()) {
        auto* row = reinterpret_cast<CFunctionRow*>(m_list.GetItemData(mark));
        m_list.DeleteItem(mark);
        if (row && m_rows.Remove(row)) delete row;
    }
    m_strFunction.Format("%02u", unsigned(FirstFreeFunctionNumber()));
    m_nReverseFrame = m_nSwapByte = m_nSwapWord = m_nSwapDWord = 0;
    UpdateData(FALSE);
    m_list.SetFocus();
}

void CModbusConfigPage::FillRow(CFunctionRow& row) const {
    row.strFunction = m_strFunction;
    row.strRead = m_strRead;
    row.strWrite = m_strWrite;
    row.strDataType = IsBitText(m_strRead) && IsBitText(m_strWrite) ? CString("bit") : m_strDataType;
    const int code = DataTypeCode(m_strDataType);
    if (code == DT_STRING || code == DT_BCD)
        row.strSize.Format("%02i", int(mbui::DecimalValue(m_strSize)));
    else if (code > 0)
        row.strSize.Format("%02d", int(mbui::TypeSizeOfName(m_strDataType)));
    else
        row.strSize = "00";
    row.nReverseFrame = m_nReverseFrame;
    row.nSwapByte = m_nSwapByte;
    row.nSwapWord = m_nSwapWord;
    row.nSwapDWord = m_nSwapDWord;
}

void CModbusConfigPage::OnEditorOK() {
    UpdateData(TRUE);

    // The codes as the "[Functions]" text reads them: a number that does not fit, or "65" without
    // a sub-function of 1 to 3, would be stored as another code than the one typed.
    const struct {
        const char* key;
        const CString& text;
        CComboBox& box;
    } codes[] = {{"Read:", m_strRead, m_cbRead}, {"Write:", m_strWrite, m_cbWrite}};
    for (const auto& c : codes) {
        uint8_t code = 0;
        std::string why;
        if (mbui::TextToCode(c.text, code, why)) continue;
        CString text;
        text.Format("Error: function %d: %s %s!\nPlease enter a code from 0 to 255, or 65 01 to 65 03.",
                    int(mbui::DecimalValue(m_strFunction)), c.key, why.c_str());
        Error(text);
        c.box.SetFocus();
        return;
    }

    if (!IsBitText(m_strRead) && !IsBitText(m_strWrite)) {
        const unsigned size = unsigned(mbui::DecimalValue(m_strSize));
        if (m_cbData.GetCurSel() < 0) {
            Error("Please select a data type!", MB_ICONWARNING);
            m_cbData.SetFocus();
            return;
        }
        const char* problem = nullptr;
        CString tooLarge;
        if (size > mbui::kMaxTypeSize) {
            tooLarge.Format(kInvalidSize, mbui::kMaxTypeSize);
            problem = tooLarge;
        } else if (size == 0) {
            problem = "Error: invalid type size! The type size cannot be null.\nPlease enter a valid size.";
        } else if (m_cbData.GetCurSel() == DT_BCD - 1 && size != 2 && size != 4) {
            problem = "Error: type BCD only allows sizes 2 or 4.\nPlease modify the size.";
        }
        if (problem) {
            Error(problem);
            FocusEdit(m_edSize);
            return;
        }
    }

    // What no request could serve (a code that marks exception answers, code 7 with a type of more
    // than one byte, ...) is refused here rather than failing every tag of it later.
    {
        CFunctionRow probe;
        FillRow(probe);
        const CModbusFunction e = mbui::EntryFromRow(probe);
        const std::string problem =
            fnmodel::EntryProblem(e.byReadCode, e.byWriteCode, e.byDataType, e.byDataTypeSize);
        if (!problem.empty()) {
            CString text;
            text.Format("Error: function %d %s!\nPlease change the function's codes or data type.",
                        int(mbui::DecimalValue(m_strFunction)), problem.c_str());
            Error(text);
            // The read code first when the model cannot serve it, else the write code.
            const bool badRead = e.byReadCode != 0 &&
                                 !fnmodel::Judge(false, e.byReadCode, e.byDataType, e.byDataTypeSize).Ok();
            (badRead ? m_cbRead : m_cbWrite).SetFocus();
            return;
        }
    }

    const int number = mbui::DecimalValue(m_strFunction);
    m_strFunction.Format("%02d", number);
    UpdateData(FALSE);

    // The table has entries for the numbers 1 to 500 only: any other number could not be stored (0
    // is dropped by the writer, larger ones name no entry when the text is read again).
    if (number < 1 || number > FUNCTION_TABLE_SIZE) {
        CString text;
        text.Format(
            "Error: invalid function number!\nThe function number must be from 1 to %d.\nPlease enter "
            "another number.",
            int(FUNCTION_TABLE_SIZE));
        Error(text);
        FocusEdit(m_edFunction);
        return;
    }
    if (m_nEditorMode == 1 && m_rows.GetCount() >= FUNCTION_TABLE_SIZE) {
        CString text;
        text.Format("Error: the function list is full!\nAt most %d functions can be stored.\nPlease remove a "
                    "function before adding another one.",
                    int(FUNCTION_TABLE_SIZE));
        Error(text);
        return;
    }

    // Editing fills the selected row, and keyboard selection moves the selection without loading
    // the row: compare with every row but that one, not only when the number changed, or a number
    // could end up twice and one of its functions be lost when the table is stored.
    const CFunctionRow* target = nullptr;
    if (m_nEditorMode != 1) {
        const int mark = m_list.GetSelectionMark();
        if (mark >= 0 && mark < m_list.GetItemCount())
            target = reinterpret_cast<const CFunctionRow*>(m_list.GetItemData(mark));
    }
    for (void* p : m_rows) {
        if (p == target) continue;
        if (static_cast<const CFunctionRow*>(p)->strFunction == m_strFunction) {
            CString text;
            text.Format("Function %d already included!\nPlease enter another function code.", number);
            MessageBox(text, "Modbus driver error", MB_ICONERROR | MB_OK);
            if (m_nEditorMode == 1)
                OnAdd();
            else
                FocusEdit(m_edFunction);
            return;
        }
    }

    if (m_nEditorMode == 1) {
        CFunctionRow* row = new (std::nothrow) CFunctionRow;
        if (!row) {
            Error("ERROR: out of memory!");
            return;
        }
        FillRow(*row);
        UpdateData(FALSE);
        m_rows.AddTail(row);
        m_list.InsertItem(LVIF_TEXT | LVIF_PARAM, m_list.GetItemCount(), LPSTR_TEXTCALLBACK, 0, 0, 0,
                          reinterpret_cast<LPARAM>(row));
    } else {
        const int mark = m_list.GetSelectionMark();
        auto* row = mark >= 0 && mark < m_list.GetItemCount()
                        ? reinterpret_cast<CFunctionRow*>(m_list.GetItemData(mark))
                        : nullptr;
        if (row) {
            UpdateData(TRUE);
            FillRow(*row);
            m_list.RedrawItems(mark, mark);
            UpdateData(FALSE);
        }
    }
    OnEditorCancel();
}

void CModbusConfigPage::OnEditorCancel() {
    EnableEditor(FALSE);
    m_list.EnableWindow(TRUE);
    m_list.SetFocus();
}

// ---------------------------------------------------------------------------------------------
// Import and export

void CModbusConfigPage::OnImport() {
    CFileDialog dialog(TRUE, "ini", "modbus.ini", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, nullptr, nullptr);
    if (dialog.DoModal() != IDOK) return;
    const std::filesystem::path& path = dialog.GetPath();

    // Only a regular file holds a table: a directory holds no text, and a pipe or a device
    // (/dev/zero) would block the dialog or never end.
    std::error_code ec;
    std::ifstream file;
    if (std::filesystem::is_regular_file(path, ec)) file.open(path, std::ios::binary);
    if (!file.is_open()) {
        Error("Error opening file!");
        return;
    }
    // 500 functions take well under 100 KB; a much larger file is no function table.
    const std::streamsize kMaxImport = 1 << 20;
    std::string raw(size_t(kMaxImport) + 1, '\0');
    file.read(&raw[0], kMaxImport + 1);
    if (file.bad()) {
        Error("Error reading file!");
        return;
    }
    raw.resize(size_t(file.gcount()));
    if (file.gcount() > kMaxImport) {
        Error("Error: the file is too large for a function table!");
        return;
    }
    std::string text;
    text.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        text += raw[i];
    }

    // A text that does not parse is refused, naming where and why, and the list and the setting
    // stay as they were (taking it would leave an empty table to be stored on OK).
    const functext::ParseResult parsed = functext::Parse(text.c_str());
    if (!parsed.ok) {
        CString message;
        message.Format("Error: the file holds no function table!\n%s.\nNothing was imported.",
                       parsed.Describe().c_str());
        Error(message);
        return;
    }
    m_pConfig->PutStr("Varnel.ConfigFile", text.c_str());
    ParseIntoPageTable(parsed);
    RefillFunctionList();
    UpdateData(FALSE);
    // Entries no request can use are taken as they are (their tags fail, the rest works), and named.
    const std::vector<std::string> problems = functext::Problems(parsed);
    if (!problems.empty()) {
        std::string list;
        const size_t kShown = 10;
        for (size_t i = 0; i < problems.size() && i < kShown; ++i)
            list += problems[i] + "\n";
        if (problems.size() > kShown) list += "and " + std::to_string(problems.size() - kShown) + " more\n";
        CString message;
        message.Format("Imported, but no tag can use these functions:\n%s", list.c_str());
        Error(message, MB_ICONWARNING);
    }
}

void CModbusConfigPage::OnExport() {
    CFileDialog dialog(FALSE, "ini", "modbus.ini", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, nullptr, nullptr);
    if (dialog.DoModal() != IDOK) return;
    const std::filesystem::path& path = dialog.GetPath();

    std::error_code ec;
    std::ofstream file;
    if (!std::filesystem::is_directory(path, ec)) file.open(path, std::ios::binary | std::ios::trunc);
    if (!file.is_open()) {
        Error("Error opening file!");
        return;
    }
    CString stored;
    m_pConfig->GetStr("Varnel.ConfigFile", stored, "");
    const std::string& text = stored.str();
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 2);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue; // its LF writes CR LF
        if (text[i] == '\n')
            out += "\r\n";
        else
            out += text[i];
    }
    out += "\r\n";
    file.write(out.data(), std::streamsize(out.size()));
    file.close();
    // A file that could be opened but not written (a full disk) must not pass for an export.
    if (file.fail()) Error("Error writing file!");
}
