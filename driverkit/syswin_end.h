// The end of what syswin_begin.h began: the kit's names and result codes from here on.
#undef ULONG
#undef DWORD
#undef HRESULT
#undef IID
#undef S_OK
#undef E_NOTIMPL
#undef E_NOINTERFACE
#undef E_POINTER
#undef E_FAIL
#undef E_OUTOFMEMORY
#undef E_INVALIDARG
#undef SUCCEEDED
#undef FAILED
