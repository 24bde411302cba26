#ifndef WYN_AUDITLOGSEAM_H
#define WYN_AUDITLOGSEAM_H

// The seam between the run log (wyncommon) and the audit log of the controller
// channel library, which lives in a library that depends on wyncommon and so
// cannot be called from here directly.
//
// The real CAuditLog derives from CAuditLogInterface and implements its three
// operations:
//   isReady()               its ready flag (health-log connection set up);
//   writeLogger(text, code) hands one health-log buffer over under code type
//                           1, 7 or 8; true when the controller accepted it;
//   write(...)              one audit event; mode is the CAuditLog::LogMode bit
//                           mask (1 system log, 2 controller health log) and
//                           target the CAuditLog::LogTo value (callers pass 1).
// The entry point (or a test) installs a factory with setAuditLogFactory();
// each run-log private part then makes one object with it on first use and owns
// it until the private part goes. Without a factory no audit log exists: the
// run log keeps its health-log buffers and says once that none is available.

#include <QString>

#include <functional>

class CAuditLogInterface
{
public:
    virtual ~CAuditLogInterface() = default;
    virtual bool isReady() const = 0;
    virtual bool writeLogger(QString text, int codeType) = 0;
    virtual bool write(QString text, int code, QString const& details, bool installEvent, int mode,
                       int target) = 0;
};

typedef std::function<CAuditLogInterface*()> AuditLogFactory;

// Installs the factory (an empty function removes it). Objects already made
// stay with their run log.
void setAuditLogFactory(AuditLogFactory factory);
// Makes a new audit log with the installed factory; null without one.
CAuditLogInterface* createAuditLog();
bool hasAuditLogFactory();

#endif
