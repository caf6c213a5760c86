// The "Modbus" page of the driver's settings dialog: protocol options, the function list with its
// editor, and import and export of function tables.
#pragma once

#include <array>
#include <memory>

#include "FunctionRow.h"
#include "halvex.h"
#include "layer/ModbusFunction.h"
#include "platform/mfc/afxwin.h"

// Control ids of template 136.
enum {
    IDD_MODBUS_PAGE = 136,
    IDC_FUNCTION_LIST = 1008,
    IDC_OLDER_ADDRESS = 1009,
    IDC_FUNCTION = 1010,
    IDC_READ = 1011,
    IDC_WRITE = 1012,
    IDC_DATA = 1013,
    IDC_SIZE = 1014,
    IDC_ADD = 1015,
    IDC_EDIT = 1016,
    IDC_REMOVE = 1017,
    IDC_REV_FRAME = 1018,
    IDC_SWAP_BYTE = 1019,
    IDC_SWAP_WORD = 1020,
    IDC_SWAP_DWORD = 1021,
    IDC_EDITOR_OK = 1023,
    IDC_EDITOR_CANCEL = 1024,
    IDC_LABEL_FUNCTION = 1025,
    IDC_LABEL_READ = 1026,
    IDC_LABEL_WRITE = 1027,
    IDC_LABEL_DATA = 1028,
    IDC_LABEL_SIZE = 1029,
    IDC_EDITOR_FRAME = 1030,
    IDC_IMPORT = 1031,
    IDC_DEFAULT_SLAVE = 1032,
    IDC_EXPORT = 1033,
    IDC_MODBUS_MODE = 1034,
    IDC_FORCE_DEFAULT = 1035,
    IDC_PROTOCOL_FRAME = 1036,
    IDC_BIT = 1037,
    IDC_DEFAULT_SLAVE_FRAME = 1038,
    IDC_USE_SWAP_DELAY = 1039,
    IDC_SWAP_DELAY = 1040,
    IDC_SWAP_DELAY_UNIT = 1041,
    IDC_WAIT_SILENCE = 1042,
    // The group of the demotion settings, below the controls of template 136.
    IDC_DEMOTION_FRAME = 1043,
    IDC_DEMOTE_AFTER = 1044,
    IDC_DEMOTE_PERIOD = 1045,
    // The group of the requests in flight over ModbusTCP, below it.
    IDC_IN_FLIGHT_FRAME = 1046,
    IDC_IN_FLIGHT = 1047,
    // The turnaround after a broadcast, in a group of its own below the one of the requests in flight.
    IDC_TURNAROUND_FRAME = 1048,
    IDC_TURNAROUND = 1049,
};

// The dialog template of the page, as data.
const AFX_DLGTEMPLATE& ModbusPageTemplate();
// The page as it is shown: template 136, its controls where they are, and below them the groups of
// the demotion settings, of the requests in flight and of the broadcast turnaround (the page is
// taller by them).
const AFX_DLGTEMPLATE& ModbusPageLayout();

// Title of the page's message boxes: the driver's name.
extern const char kModbusDriverName[];

class CModbusConfigPage : public CPropertyPage {
  public:
    explicit CModbusConfigPage(CConfigData* pConfig);
    ~CModbusConfigPage() override;

    void RefillFunctionList();
    CString StoreFunctionTable();
    uint16_t FirstFreeFunctionNumber() const;
    void UpdateEditorLayout();

    // Read access for tests and tools: the rows in display order.
    int GetRowCount() const { return m_rows.GetCount(); }
    const CFunctionRow* GetRow(int i) const { return static_cast<const CFunctionRow*>(m_rows.GetAt(i)); }
    int GetEditorMode() const { return m_nEditorMode; }

  protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    BOOL OnApply() override;
    afx_msg void OnDestroy() override;
    BOOL PreTranslateMessage(MSG* pMsg) override;

    afx_msg void OnDefaultSlaveSetFocus();
    afx_msg LRESULT OnSelectAllDefaultSlave(WPARAM, LPARAM);
    afx_msg void OnDefaultSlaveKillFocus();
    afx_msg void OnTakeClicked();
    afx_msg void OnUseSwapDelayClicked();

    afx_msg void OnListClick(NMHDR* pNMHDR, LRESULT* pResult);
    afx_msg void OnListDoubleClick(NMHDR* pNMHDR, LRESULT* pResult);
    afx_msg void OnListSetFocus(NMHDR* pNMHDR, LRESULT* pResult);
    afx_msg void OnListGetDispInfo(NMHDR* pNMHDR, LRESULT* pResult);
    afx_msg void OnListEndLabelEdit(NMHDR* pNMHDR, LRESULT* pResult);
    afx_msg void OnReadPicked();
    afx_msg void OnWritePicked();
    afx_msg void OnDataPicked();
    afx_msg void OnAdd();
    afx_msg void OnEdit();
    afx_msg void OnRemove();
    afx_msg void OnEditorOK();
    afx_msg void OnEditorCancel();
    afx_msg void OnImport();
    afx_msg void OnExport();

    DECLARE_MESSAGE_MAP()

  private:
    // The settings the page holds itself until then (rows, default slave address, its force flag)
    // into the bag: when its window ends, and when an apply is accepted.
    void StorePageSettings();
    void LoadSelectedRow();
    void SelectRowText(CComboBox& box, const CString& text, bool bEditable);
    void SizeFromDataType();
    void EnableEditor(BOOL bEnable);
    void FocusEdit(CEdit& edit);
    void FillRow(CFunctionRow& row) const;
    bool ParseIntoPageTable(const char* text);
    bool ParseIntoPageTable(const functext::ParseResult& parsed);
    void FreeRows();
    int Error(const char* text, UINT icon = MB_ICONERROR);

    CConfigData* m_pConfig; // not owned; outlives the page

    CComboBox m_cbBit;
    CStatic m_stSwapDelayUnit;
    CEdit m_edSwapDelay;
    CButton m_grDefaultSlave;
    CEdit m_edDefaultSlave;
    CButton m_grEditor;
    CStatic m_stWrite;
    CStatic m_stSize;
    CStatic m_stRead;
    CStatic m_stFunction;
    CStatic m_stData;
    CEdit m_edFunction;
    CButton m_btEditorOK;
    CButton m_btEditorCancel;
    CButton m_ckSwapDWord;
    CButton m_ckSwapWord;
    CButton m_ckRevFrame;
    CButton m_ckSwapByte;
    CButton m_btAdd;
    CButton m_btEdit;
    CButton m_btRemove;
    CEdit m_edSize;
    CComboBox m_cbData;
    CComboBox m_cbWrite;
    CComboBox m_cbRead;
    CListCtrl m_list;

    CString m_strFunction;
    CString m_strRead;
    CString m_strWrite;
    CString m_strDataType;
    int m_nReverseFrame = 0;
    CString m_strSize;
    int m_nSwapByte = 0;
    int m_nSwapDWord = 0;
    int m_nSwapWord = 0;
    int m_nOlderAddr = 0;
    CString m_strDefaultSlave;
    int m_nModbusMode = 0;
    int m_nForceDefault = 0;
    CString m_strSwapDelay;
    int m_nUseSwapDelay = 0;
    CString m_strBit;
    int m_nWaitSilence = 1;
    CString m_strDemoteAfter;
    CString m_strDemotePeriod;
    CString m_strInFlight;
    CString m_strTurnaround;

    CPtrList m_rows{10};   // owned CFunctionRow pointers, in display order
    int m_nEditorMode = 0; // 1 adding, 0 editing

    // The page parses into a table of its own, so the process table a running host reads is never
    // the page's intermediate state.
    std::unique_ptr<std::array<CModbusFunction, FUNCTION_TABLE_SIZE>> m_pTable;
};
