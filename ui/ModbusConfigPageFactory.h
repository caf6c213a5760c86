// Creates the "Modbus" configuration page bound to a settings bag; implemented with the page.
#pragma once

class CConfigData;
class CPropertyPage;

CPropertyPage* CreateModbusConfigPage(CConfigData* config);
