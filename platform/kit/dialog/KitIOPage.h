// The kit's own page of the settings dialog: the physical-layer settings (IO.*).
#pragma once

#include "halvex.h"
#include "platform/mfc/afxwin.h"

// Edits the physical-layer settings of one CConfigData through dialog controls, with the members
// as the buffers that DoDataExchange moves to and from them. KitSheet.cpp builds it on the stack
// before the sheet and adds it first, so it is page 0 and outlives the sheet's windows.
class CKitIOPage : public CPropertyPage {
  public:
    explicit CKitIOPage(CConfigData* config);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* pDX) override;

    // Control ids of the page.
    enum {
        // Later ids count up from here, ending at 1124 for IDC_LOGBROWSE; inserting one shifts
        // those after it.
        IDC_TYPE = 1101,
        IDC_PORT,
        IDC_DEVICE,
        IDC_BAUD,
        IDC_DATABITS,
        IDC_PARITY,
        IDC_STOPBITS,
        IDC_DELAYBEFORE,
        IDC_DELAYAFTER,
        IDC_CTSTIMEOUT,
        IDC_MAINIP,
        IDC_MAINPORT,
        IDC_BACKUPIP,
        IDC_BACKUPPORT,
        IDC_PINGTIMEOUT,
        IDC_BYTETIMEOUT,
        IDC_TRANSFERTIMEOUT,
        IDC_RETRIES,
        IDC_STARTOFFLINE,
        IDC_RECOVER,
        IDC_INACTIVITY,
        IDC_LOGENABLE,
        IDC_LOGFILE,
        IDC_LOGBROWSE,
    };

  protected:
    afx_msg void OnTypeChanged();
    afx_msg void OnBrowseLog();
    DECLARE_MESSAGE_MAP()

  private:
    void Load();
    void UpdateTypeLayout();

    // Borrowed from the caller, so it must outlive the page.
    CConfigData* m_pConfig;
    CString m_strTypeOriginal; // kept when the stored type is none the page knows
    int m_nType = 0;
    // OpenSerialChannel indexes its size table with dataBits - 5, where 3 means 8 bits.
    int m_nDataBits = 3, m_nParity = 0, m_nStopBits = 0;
    CString m_strPort, m_strDevice, m_strBaud, m_strDelayBefore, m_strDelayAfter, m_strCTS;
    CString m_strMainIP, m_strMainPort, m_strBackupIP, m_strBackupPort, m_strPing;
    CString m_strByteTimeout, m_strTransferTimeout, m_strRetries, m_strRecover, m_strInactivity, m_strLogFile;
    int m_bStartOffline = 0, m_bLogEnable = 0;
};
