#ifndef WYN_AUDITLOG_H
#define WYN_AUDITLOG_H

// Audit events and the run log's buffered text, written to the host's system
// log and to the controller's health log (the agent is a feeder of its own
// class there). Installation text is cut into chunks that fit one record; one
// GUID ties a summary event to its installation records.

#include "auditlogseam.h"
#include "blackbox.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

class CAuditLog : public QObject, public CAuditLogInterface
{
    Q_OBJECT
public:
    enum LogMode
    {
        MODE_SYSLOG = 1,
        MODE_BLACKBOX = 2,
        MODE_BOTH = 3
    };
    enum LogTo
    {
        LOGTO_DEFAULT = 1
    };
    enum CodeType
    {
        CODE_COMPONENT_INSTALLATION = 1,
        CODE_INFORMATION = 2,
        CODE_WARNING = 3,
        CODE_CRITICAL = 4,
        CODE_ONDEMAND = 6,
        CODE_SERVICE = 7,
        CODE_INSTALLER = 8,
    };

    struct BbInitData
    {
        int severity = 0;
        QString description;
        int code = 0;
        bool registered = false;
    };

    struct CvntarqField
    {
        uint32_t type;
        uint32_t size; // 0 for text of variable length
        const char* name;
    };

    static const QString BB_CLASS_CVNWYN; // "WYN": class and feeder name
    static const QString LOG_NAME;        // "audit.log"
    static const uint32_t FEEDER_FLAGS = 0x2000000;
    static const uint32_t RECORD_SIZE = 976;

    CAuditLog();
    ~CAuditLog() override;

    // CAuditLogInterface
    // Also true before the first post: the channel is opened by the first
    // line posted to the health log, so a run that posts nothing opens none.
    bool isReady() const override { return m_ready || !m_channelStarted; }
    bool writeLogger(QString message, int code) override;
    bool write(QString message, int code, QString const& text, bool withSummary, int logMode,
               int logTo) override;

    // Opens the system log and the health-log channel (again after a failure).
    void checkPreReqs();
    bool writeToSystemLog(QString message, int code, int logTo, QString text, bool withSummary);
    bool writeInstallLog(QString message, int code, QString text, bool withSummary);
    bool retryWriteToBlackbox(QString message, int code, QString text, bool withSummary);
    bool writeToBlackbox(int code, QString message, QString guid, bool addSuffix, QString text, bool isEvent);
    int logToBlackbox(int code, const QByteArray& chunk, QString guid, int index, int count, bool isEvent);

    void registerCodeType(BbInitData* initData);
    int describeCode(BLACKBOX_CODE_DESCRIPTOR& descriptor);
    int describeFieldDescriptor(const BLACKBOX_CODE_DESCRIPTOR& descriptor, const BbInitData* initData);
    int uploadFieldDescriptors(const BLACKBOX_CODE_DESCRIPTOR& descriptor, const CvntarqField* fields,
                               int count);
    int uploadSingleFieldDescriptor(BLACKBOX_FIELD_DESCRIPTOR& descriptor);
    int setCvnwynCode(const BbInitData* initData);

    bool blackboxInit();
    bool initializeBlackboxLib();
    bool allocateClass();
    bool registerWithFeeder();
    void cleanup();
    void terminateBlackboxLib();

    static BbInitData* generateBbInitData(int codeType);
    static int getFlagValue(int index, int count);
    static QString suffixFor(int code);
    // A new random (version 4) GUID for each record group.
    static QString newGuid();
    // Cuts UTF-8 text into pieces of at most maxBytes bytes, never inside a
    // character; an empty text gives one empty piece.
    static QList<QByteArray> splitUtf8(const QByteArray& text, int maxBytes);
    static BLACKBOX_CODE_DESCRIPTOR buildCodeDescriptor(uint32_t classNumber, const BbInitData& initData);
    static BLACKBOX_FIELD_DESCRIPTOR buildFieldDescriptor(const BLACKBOX_CODE_DESCRIPTOR& code, int index,
                                                          const CvntarqField& field);

    QString lastGuid() const { return m_lastGuid; }
    uint32_t classNumber() const { return m_classNumber; }
    uint32_t feederHandle() const { return m_feederHandle; }

private:
    void openSystemLog();
    void deleteInitData();

    int m_enabledTargets = MODE_BOTH;
    bool m_ready = false;
    BbInitData* m_critical = nullptr;
    BbInitData* m_warning = nullptr;
    BbInitData* m_information = nullptr;
    BbInitData* m_componentInstallation = nullptr;
    BbInitData* m_onDemand = nullptr;
    BbInitData* m_service = nullptr;
    BbInitData* m_installer = nullptr;
    QString m_lastGuid;
    uint32_t m_classNumber = 0;
    uint32_t m_feederHandle = 0;
    bool m_libraryInitialized = false;
    bool m_sysLogOpen = false;
    bool m_channelStarted = false;
};

// Makes the run log use the real audit log (static registration would be
// dropped by the linker, so the entry point and tests call this).
void installAuditLog();

#endif
