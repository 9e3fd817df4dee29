/* The five station interfaces that cross into the flow engine.
 *
 * They are called by slot position (the N-th virtual operation is slot N), so
 * the order of the declarations below is the binary contract between the
 * station and the engine: never reorder, never insert, only append. There is
 * deliberately no virtual destructor (it would take a slot) and no data. */
#ifndef TSR_TOOL_INTERFACES_H
#define TSR_TOOL_INTERFACES_H

#ifdef __cplusplus

/* Values owned by the station. */
#define TSR_TOOL_UID "B97A28CB-A108-4B36-9151-FE17455570F4" /* 36 characters */
enum {
    TSR_TOOL_VERSION = 1,
    TSR_TOOL_TYPE = 1,
    TSR_TOOL_TYPE_NO_KEYS = 3, /* a tool of this type runs without a keys provider */
    TSR_TOOL_OS = 1,
    TSR_IMAGE_IF_VERSION = 2,
    TSR_UI_IF_VERSION = 7,
    TSR_KEY_IF_VERSION = 3,
    /* A key interface answering this version or higher from Get_KeyVersion has
     * slot 11 (Key_Need_Burn). The engine calls slot 11 only then. */
    TSR_KEY_IF_VERSION_NEED_BURN = 4,
};

/* Device status values set through UI_set_status. */
enum {
    TSR_UI_STATUS_SUCCESS = 1,
    TSR_UI_STATUS_FAILED = 2,
    TSR_UI_STATUS_WAIT_UBOOT = 3,
};

class IToolInterface {
public:
    virtual int Get_ToolVersion() = 0;                 /* slot 0 */
    virtual void Tool_Get_ToolInfo(int& type) = 0;     /* slot 1 */
    virtual void Tool_Get_uid(char* uid) = 0;          /* slot 2: >= 37 bytes */
    virtual void Tool_Get_OS(int& OsType) = 0;         /* slot 3 */
};

class IImageInterface {
public:
    virtual int Get_ImageVersion() = 0;                                        /* slot 0 */
    virtual void Tool_Get_ImgPath(char* path, int& type, bool& bCheck) = 0;    /* slot 1: 256-byte buffer */
    virtual void Img_need_partial_upgrade(bool& bSet) = 0;                     /* slot 2 */
    virtual int Img_Get_AllPartsNum(int& Number) = 0;                          /* slot 3 */
    virtual int Img_Get_PartName(char* PartName, int index) = 0;              /* slot 4: 128-byte buffer */
};

class IUIInterface {
public:
    virtual int Get_UIVersion() = 0;                                           /* slot 0 */
    virtual void UI_set_prorgess(int percents) = 0;                            /* slot 1 */
    virtual void UI_set_msg(const char* msgId) = 0;                            /* slot 2 */
    virtual void UI_set_status(int status) = 0;                                /* slot 3 */
    virtual void Device_Set_Msg(const char* msg) = 0;                          /* slot 4 */
    virtual void UI_Get_Setting(int& iEraseCode, int& iEraseKey,
                                int& iEraseBootloader, int& iReboot) = 0;      /* slot 5 */
    virtual void UI_Out_Log(const char* strLog) = 0;                           /* slot 6 */
    virtual int UI_get_option(const char* optionName, int& Paratype,
                              void** Valbuf, int& BufSize) = 0;                /* slot 7 */
    virtual int UI_set_option(const char* optionName, int Paratype,
                              void* Valbuf, int BufSize) = 0;                  /* slot 8 */
    virtual int UI_get_Enable(const char* OptionName, bool& Enable) = 0;       /* slot 9 */
    virtual int UI_set_Enable(const char* OptionName, bool Enable) = 0;        /* slot 10 */
};

class IKeyInterface {
public:
    virtual void Key_Set_KeyInfo(const char* keyname, const char* keyinfo, int len) = 0; /* slot 0 */
    virtual int Key_Set_AvailNum(const char* KeyName, long long AvailNum) = 0;           /* slot 1 */
    virtual int Key_Get_AllKeysNum(int& Number) = 0;                                     /* slot 2 */
    virtual int Key_Get_KeyName(char* KeyName, int index) = 0;                           /* slot 3: 128 bytes */
    virtual int Key_Get_KeyType(const char* KeyName, int& KeyType) = 0;                  /* slot 4 */
    virtual int Key_Get_KeyOverWrite(const char* KeyName, bool& bOverWrite) = 0;         /* slot 5 */
    virtual int Key_Input_Get_KeySize(const char* KeyName, int& len) = 0;                /* slot 6 */
    virtual int Key_Input_Get_KeyValue(const char* KeyName, char* keyvalue, int bufSize) = 0; /* slot 7 */
    virtual int Key_Burn_Status(const char* KeyName, bool bSucc) = 0;                    /* slot 8 */
    virtual int Key_Config_Read(const char* KeyName, bool& bRead) = 0;                   /* slot 9 */
    virtual int Get_KeyVersion() = 0;                                                    /* slot 10 */
    /* Present only on interfaces whose Get_KeyVersion() >= TSR_KEY_IF_VERSION_NEED_BURN;
     * callers must check the version before calling it. */
    virtual int Key_Need_Burn(const char* KeyName, bool& bNeedBurn) = 0;                 /* slot 11 */
};

class IDeviceInterface {
public:
    virtual void Device_Get_Path(char* DevPath) = 0;                        /* slot 0: 256 bytes */
    virtual void Device_Get_Type(char* DevType) = 0;                        /* slot 1: "dnl" / "pinewick" */
    virtual void Device_Get_Para(char* DevPath, void** devPathPara) = 0;    /* slot 2 */
    virtual void Device_Get_Stop(bool& status) = 0;                         /* slot 3 */
    virtual void Device_Get_Port(char* port) = 0;                           /* slot 4: 128 bytes, "Hub%d-%d" */
    virtual void Device_Out_Log(const char* strLog) = 0;                    /* slot 5 */
};

#endif /* __cplusplus */
#endif
