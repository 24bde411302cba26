#include "auditlog.h"

#include "global.h"
#include "logger.h"
#include "syslogwriter.h"
#include "VeskAPI.h"

#include <QUuid>

#include <cstring>
#include <syslog.h>

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "auditlog.cpp"

const QString CAuditLog::BB_CLASS_CVNWYN = QStringLiteral("WYN");
const QString CAuditLog::LOG_NAME = QStringLiteral("audit.log");

namespace
{

const CAuditLog::CvntarqField kEventFields[] = {
    {1, 0, "Installation GUID"},
    {1, 0, "Event Data"},
};
const CAuditLog::CvntarqField kInstallationFields[] = {
    {2, 2, "Installation Flags"},
    {1, 0, "Installation GUID"},
    {1, 0, "Installation Data"},
};

// A record holds at most 976 bytes: two flag bytes, the GUID and its NUL, the
// chunk and its NUL.
const int kChunkBase = 971;
const uint32_t kInvalidHandle = 0xFFFFFFFF;

bool isInstallationCode(int code)
{
    return code == 1 || code == 6 || code == 7 || code == 8;
}

} // namespace

CAuditLog::CAuditLog()
{
    // The system log is local and cheap; the health-log channel waits for
    // the first post (checkPreReqs).
    openSystemLog();
}

CAuditLog::~CAuditLog()
{
    cleanup();
    deleteInitData();
}

void CAuditLog::deleteInitData()
{
    for (BbInitData** p : {&m_critical, &m_warning, &m_information, &m_componentInstallation, &m_onDemand,
                           &m_service, &m_installer})
    {
        delete *p;
        *p = nullptr;
    }
}

void CAuditLog::openSystemLog()
{
    CSysLogWriter::instance()->open("auditLog", LOG_PID | LOG_CONS | LOG_NDELAY, LOG_LOCAL1);
    m_sysLogOpen = true;
}

void CAuditLog::checkPreReqs()
{
    openSystemLog();
    m_channelStarted = true;
    // Fresh init data: every code type is registered again after a restart.
    deleteInitData();
    m_componentInstallation = generateBbInitData(CODE_COMPONENT_INSTALLATION);
    m_onDemand = generateBbInitData(CODE_ONDEMAND);
    m_service = generateBbInitData(CODE_SERVICE);
    m_installer = generateBbInitData(CODE_INSTALLER);
    m_critical = generateBbInitData(CODE_CRITICAL);
    m_warning = generateBbInitData(CODE_WARNING);
    m_information = generateBbInitData(CODE_INFORMATION);
    blackboxInit();
}

CAuditLog::BbInitData* CAuditLog::generateBbInitData(int codeType)
{
    struct Row
    {
        int code;
        int severity;
        const char* description;
    };
    static const Row rows[] = {
        {CODE_COMPONENT_INSTALLATION, 5, "WYN Component Installation Logs"},
        {CODE_INFORMATION, 3, "WYN Information Logs"},
        {CODE_WARNING, 2, "WYN Warning Event"},
        {CODE_CRITICAL, 1, "WYN Critical Event"},
        {CODE_ONDEMAND, 5, "WYN OnDemand Logs"},
        {CODE_SERVICE, 5, "WYN Service Logs"},
        {CODE_INSTALLER, 5, "WYN Installer Logs"},
    };
    for (const Row& r : rows)
    {
        if (r.code != codeType)
            continue;
        BbInitData* d = new BbInitData;
        d->code = r.code;
        d->severity = r.severity;
        d->description = QString::fromLatin1(r.description);
        return d;
    }
    return nullptr;
}

bool CAuditLog::blackboxInit()
{
    if (!initializeBlackboxLib())
        return false;
    if (!allocateClass())
        return false;
    if (!registerWithFeeder())
        return false;
    m_ready = true;
    return true;
}

bool CAuditLog::initializeBlackboxLib()
{
    // A failed first channel creation is never retried while the client's
    // count stays above zero, so a restart gives back our reference first.
    if (m_libraryInitialized)
        terminateBlackboxLib();
    m_libraryInitialized = true;
    if (!InitializeBlackboxLibrary())
    {
        WYN_INFO(QStringLiteral("InitBlackboxLibrary failed"));
        WYN_ERROR(QStringLiteral("Initialize blackbox lib failed"));
        return false;
    }
    return true;
}

bool CAuditLog::allocateClass()
{
    int number = AllocateBlackboxClass(BB_CLASS_CVNWYN.toUtf8().constData());
    m_classNumber = static_cast<uint32_t>(number);
    if (number == -1)
    {
        WYN_INFO(QStringLiteral("AllocateBlackboxClass failed"));
        WYN_ERROR(QStringLiteral("CVNWYN Allocation class Failed"));
        return false;
    }
    return true;
}

bool CAuditLog::registerWithFeeder()
{
    int result = RegisterBlackboxFeeder(BB_CLASS_CVNWYN.toUtf8().constData(), m_classNumber, FEEDER_FLAGS,
                                        RECORD_SIZE, &m_feederHandle);
    if (result != 0)
    {
        WYN_INFO(QStringLiteral("RegisterBlackboxFeeder failed %1").arg(result));
        WYN_INFO(QStringLiteral("Feeder Registration failed %1").arg(m_feederHandle));
        return false;
    }
    return true;
}

void CAuditLog::terminateBlackboxLib()
{
    TerminateBlackboxLibrary();
}

void CAuditLog::cleanup()
{
    WYN_INFO(QStringLiteral("In cleanup of AuditLog"));
    if (m_sysLogOpen)
    {
        CSysLogWriter::instance()->close();
        m_sysLogOpen = false;
    }
    if (m_ready)
    {
        int result = UnregisterBlackboxFeeder(m_feederHandle);
        if (result != 0)
            WYN_INFO(QStringLiteral("UnregisterBlackboxFeeder failed %1").arg(result));
        m_feederHandle = 0;
        m_ready = false;
    }
    // Our reference is given back whether or not the start-up got as far as
    // registering, so the client's count stays balanced.
    if (m_libraryInitialized)
    {
        terminateBlackboxLib();
        m_libraryInitialized = false;
    }
}

QString CAuditLog::suffixFor(int code)
{
    if (code == 0)
        return QStringLiteral(" Installation Success");
    if (code < 0)
        return QStringLiteral(" Installation Failed");
    if (code == 1)
        return QStringLiteral(" Installation Success, Reboot Required");
    if (code == 2)
        return QStringLiteral(" Installation not needed, Upto Date");
    return QString();
}

QString CAuditLog::newGuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

int CAuditLog::getFlagValue(int index, int count)
{
    if (index == count)
        return 3;
    if (count < index)
        return 0;
    return index == 1 ? 1 : 2;
}

QList<QByteArray> CAuditLog::splitUtf8(const QByteArray& text, int maxBytes)
{
    QList<QByteArray> chunks;
    if (maxBytes < 4)
    {
        // Too small to hold every character; nothing sensible to cut.
        chunks.append(text);
        return chunks;
    }
    int pos = 0;
    const int size = text.size();
    do
    {
        int end = pos + maxBytes;
        if (end >= size)
        {
            end = size;
        }
        else
        {
            // Back off to the start of a character (never split 10xxxxxx bytes off).
            while (end > pos && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
                --end;
            if (end == pos)
                end = pos + maxBytes;
        }
        chunks.append(text.mid(pos, end - pos));
        pos = end;
    } while (pos < size);
    return chunks;
}

BLACKBOX_CODE_DESCRIPTOR CAuditLog::buildCodeDescriptor(uint32_t classNumber, const BbInitData& initData)
{
    BLACKBOX_CODE_DESCRIPTOR d;
    std::memset(&d, 0, sizeof d);
    d.marker = 0x84;
    d.classNumber = static_cast<uint8_t>(classNumber & 0xFF);
    d.code = static_cast<uint8_t>(initData.code);
    d.severity = static_cast<uint8_t>(initData.severity & 0x0F);
    d.one = 1;
    QByteArray text = initData.description.toUtf8().left(87);
    std::memcpy(d.description, text.constData(), static_cast<size_t>(text.size()));
    return d;
}

BLACKBOX_FIELD_DESCRIPTOR CAuditLog::buildFieldDescriptor(const BLACKBOX_CODE_DESCRIPTOR& code, int index,
                                                          const CvntarqField& field)
{
    BLACKBOX_FIELD_DESCRIPTOR d;
    std::memset(&d, 0, sizeof d);
    d.marker = static_cast<uint8_t>(code.marker | 0x08 | 0x04);
    d.classNumber = code.classNumber;
    d.code = code.code;
    d.fieldIndex = static_cast<uint8_t>(index);
    d.severityAndType = static_cast<uint8_t>((code.severity & 0x0F) | ((field.type & 0x0F) << 4));
    d.size = static_cast<uint8_t>(field.size);
    d.one = 1;
    size_t n = std::strlen(field.name);
    if (n > 87)
        n = 87;
    std::memcpy(d.name, field.name, n);
    return d;
}

int CAuditLog::describeCode(BLACKBOX_CODE_DESCRIPTOR& descriptor)
{
    int result = DescribeBlackboxCode(m_feederHandle, sizeof descriptor, &descriptor);
    if (result != 0)
        WYN_INFO(QStringLiteral("DescribeBlackboxCode failed %1").arg(result));
    return result;
}

int CAuditLog::describeFieldDescriptor(const BLACKBOX_CODE_DESCRIPTOR& descriptor, const BbInitData* initData)
{
    if (isInstallationCode(initData->code))
        return uploadFieldDescriptors(
            descriptor, kInstallationFields,
            static_cast<int>(sizeof kInstallationFields / sizeof kInstallationFields[0]));
    return uploadFieldDescriptors(descriptor, kEventFields,
                                  static_cast<int>(sizeof kEventFields / sizeof kEventFields[0]));
}

int CAuditLog::uploadFieldDescriptors(const BLACKBOX_CODE_DESCRIPTOR& descriptor, const CvntarqField* fields,
                                      int count)
{
    for (int i = 0; i < count; ++i)
    {
        BLACKBOX_FIELD_DESCRIPTOR field = buildFieldDescriptor(descriptor, i, fields[i]);
        int result = uploadSingleFieldDescriptor(field);
        if (result != 0)
            return result;
    }
    return 0;
}

int CAuditLog::uploadSingleFieldDescriptor(BLACKBOX_FIELD_DESCRIPTOR& descriptor)
{
    int result = DescribeBlackboxField(m_feederHandle, sizeof descriptor, &descriptor);
    if (result == BLACKBOX_RESULT_INVALID_HANDLE)
    {
        WYN_INFO(QStringLiteral("UploadFieldDescriptor: Invalid handle; calling InitFeeders"));
        m_feederHandle = kInvalidHandle;
        if (!allocateClass() || !registerWithFeeder())
        {
            WYN_INFO(QStringLiteral("UploadFieldDescriptor: DescribeBlackboxField failed %1").arg(result));
            return result;
        }
        // The controller may hand out another class number for the new feeder.
        descriptor.classNumber = static_cast<uint8_t>(m_classNumber & 0xFF);
        result = DescribeBlackboxField(m_feederHandle, sizeof descriptor, &descriptor);
    }
    if (result != 0)
        WYN_INFO(QStringLiteral("UploadFieldDescriptor: DescribeBlackboxField failed %1").arg(result));
    return result;
}

int CAuditLog::setCvnwynCode(const BbInitData* initData)
{
    int result = SetBlackboxFeederCode(m_feederHandle, static_cast<uint32_t>(initData->code));
    if (result != 0)
        WYN_INFO(QStringLiteral("SetBlackboxFeederCode failed %1").arg(result));
    return result;
}

void CAuditLog::registerCodeType(BbInitData* initData)
{
    if (!initData)
    {
        WYN_INFO(QStringLiteral("bb init data object is NULL"));
        return;
    }
    BLACKBOX_CODE_DESCRIPTOR descriptor = buildCodeDescriptor(m_classNumber, *initData);
    bool ok = describeCode(descriptor) == 0;
    // A re-registered feeder may carry a new class; the code is set on it.
    ok = ok && describeFieldDescriptor(descriptor, initData) == 0;
    ok = ok && setCvnwynCode(initData) == 0;
    if (ok)
    {
        initData->registered = true;
        return;
    }
    m_ready = false;
    if (!initData->registered)
        WYN_WARN(QStringLiteral("Describe code failed."));
}

int CAuditLog::logToBlackbox(int code, const QByteArray& chunk, QString guid, int index, int count,
                             bool isEvent)
{
    QByteArray record;
    const QByteArray guidBytes = guid.toUtf8();
    if (!isEvent)
    {
        record.append('\0');
        record.append(static_cast<char>(getFlagValue(index, count)));
    }
    record.append(guidBytes);
    record.append('\0');
    record.append(chunk);
    record.append('\0');

    BbInitData* initData = nullptr;
    QString failure;
    int result = 0;
    if (isEvent)
    {
        if (code == 0)
        {
            initData = m_information;
            if (!initData)
                WYN_INFO(QStringLiteral("m_pInfoBbInitData is NULL"));
            failure = QStringLiteral("Registering WYN Code Type for success, failed");
        }
        else if (code < 0)
        {
            initData = m_critical;
            failure = QStringLiteral("Registering WYN Code Type for failure, failed");
        }
        else if (code == 1)
        {
            initData = m_warning;
            failure = QStringLiteral("Registering WYN Code Type for non-critical, failed");
        }
        else if (code == 2)
        {
            initData = m_information;
            failure = QStringLiteral("Registering WYN Code Type for information, failed");
        }
        else
        {
            result = 1;
        }
    }
    else
    {
        if (code == 1)
        {
            initData = m_componentInstallation;
            failure = QStringLiteral("Registering WYN Code Type for component configuration log, failed");
        }
        else if (code == 7)
        {
            if (CGlobal::isAutoMode())
            {
                initData = m_service;
                failure = QStringLiteral("Registering WYN Code Type for service log, failed");
            }
            else
            {
                initData = m_onDemand;
                failure = QStringLiteral("Registering WYN Code Type for onDemand log, failed");
            }
        }
        else if (code == 8)
        {
            initData = m_installer;
            failure = QStringLiteral("Registering WYN Code Type for Installer log, failed");
        }
        else
        {
            initData = m_componentInstallation;
            failure = QStringLiteral("Registering WYN Code Type for Installation log, failed");
        }
    }

    if (result == 0)
    {
        registerCodeType(initData);
        if (!initData || !initData->registered)
        {
            WYN_INFO(failure);
            result = 1;
        }
    }
    if (result == 0)
        result = LogBlackboxData(m_feederHandle, record.constData(), static_cast<uint32_t>(record.size()));
    if (result != 0)
        WYN_INFO(QStringLiteral("Failed to Logged the Message to Vaviveda with error code %1").arg(result));
    return result;
}

bool CAuditLog::writeToBlackbox(int code, QString message, QString guid, bool addSuffix, QString text,
                                bool isEvent)
{
    if (addSuffix && isEvent)
        message = text + suffixFor(code);
    const int chunkBytes = kChunkBase - guid.toUtf8().size();
    const QList<QByteArray> chunks = splitUtf8(message.toUtf8(), chunkBytes);
    const int count = chunks.size();
    bool allLogged = true;
    for (int i = 0; i < count; ++i)
    {
        int result = logToBlackbox(code, chunks[i], guid, i + 1, count, isEvent);
        WYN_INFO(QStringLiteral("The return code from Vaviveda is: %1").arg(result));
        // A lost middle chunk must not be reported as logged.
        if (result != 0)
            allLogged = false;
    }
    return allLogged;
}

bool CAuditLog::writeToSystemLog(QString message, int code, int /*logTo*/, QString text, bool withSummary)
{
    if (withSummary)
        message = text + suffixFor(code);
    return CSysLogWriter::instance()->write(LOG_INFO, message.toUtf8());
}

bool CAuditLog::writeInstallLog(QString message, int code, QString text, bool withSummary)
{
    const QString guid = newGuid();
    m_lastGuid = guid;
    if (withSummary)
    {
        bool result = writeToBlackbox(code, message, guid, true, text, true);
        if (result)
            result = writeToBlackbox(code, message, guid, false, QString(), false);
        return result;
    }
    return writeToBlackbox(code, message, guid, false, text, true);
}

bool CAuditLog::writeLogger(QString message, int code)
{
    if (!m_channelStarted)
    {
        checkPreReqs();
        if (!m_ready)
            return false;
    }
    else if (!m_ready)
    {
        checkPreReqs();
        return false;
    }
    const QString guid = newGuid();
    m_lastGuid = guid;
    return writeToBlackbox(code, message, guid, false, QString(), false);
}

bool CAuditLog::retryWriteToBlackbox(QString message, int code, QString text, bool withSummary)
{
    checkPreReqs();
    if (!m_ready)
        return false;
    return writeInstallLog(message, code, text, withSummary);
}

bool CAuditLog::write(QString message, int code, QString const& text, bool withSummary, int logMode,
                      int logTo)
{
    const int mask = m_enabledTargets & logMode;
    if (!mask)
        return false;
    // True only when every requested target took the event.
    bool sysLogOk = true;
    if (mask & MODE_SYSLOG)
        sysLogOk = writeToSystemLog(message, code, logTo, text, withSummary);
    if (!(mask & MODE_BLACKBOX))
        return sysLogOk;
    if (m_ready)
    {
        if (writeInstallLog(message, code, text, withSummary))
            return sysLogOk;
        if (m_ready)
        {
            WYN_WARN(QStringLiteral("Log to Vaviveda failed"));
            return false;
        }
    }
    if (retryWriteToBlackbox(message, code, text, withSummary))
        return sysLogOk;
    WYN_WARN(QStringLiteral("Log to Vaviveda failed"));
    return false;
}

void installAuditLog()
{
    setAuditLogFactory([]() -> CAuditLogInterface* { return new CAuditLog(); });
}
