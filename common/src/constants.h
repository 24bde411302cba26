/*
 * Defines fixed strings and two string lists as inline const Qt objects, so all files of the
 * program that include it share one object per name. Nothing runs here but their construction
 * during static initialisation, which follows the order of definition; a list built from earlier
 * strings therefore finds them ready. Some values are complete, others are pieces to be joined to
 * a folder, an address or a command, so slashes and blanks at their ends count.
 */
#ifndef WYN_CONSTANTS_H
#define WYN_CONSTANTS_H

// The agent's fixed vocabulary: every module names these instead of repeating
// the literals. Values are exact, case and trailing "/" included.

#include <QString>
#include <QStringList>

#include "baseconstants.h"

// Request states, in the order the settings records list them.
inline const QStringList NValidStates = {
    QStringLiteral("Pending"),        QStringLiteral("Staging"),
    QStringLiteral("Staged"),         QStringLiteral("StageFailed"),
    QStringLiteral("Installing"),     QStringLiteral("InstalledPendingReboot"),
    QStringLiteral("InstallFailed"),  QStringLiteral("Activating"),
    QStringLiteral("ActivateFailed"), QStringLiteral("Activated"),
    QStringLiteral("ScheduleFailed"), QStringLiteral("Scheduled")};

// Files next to the program, relative to the program's folder.
inline const QString CVNWYN_JSON = QStringLiteral("../schemas/WYN.json");
// A relative path handed to the system as it stands starts at the process's current folder, so the
// program's folder has to be put in front first.
inline const QString CVNWYN_TASKSETTINGS_JSON = QStringLiteral("../schemas/WYNTasksettings.json");
inline const QString REGISTRY_EN = QStringLiteral("../schemas/WYNRegistryEN_Redfish.json");
inline const QString REGISTRY_SEQUENCE = QStringLiteral("../schemas/WYNRegisterSequence.json");
// Relative like the schema files, while REST_BINARY_LOCATION_LINUX is absolute and has no
// extension; the two cannot go through the same joining step.
inline const QString CVNREST_BINARY_FILE = QStringLiteral("../rest/nimorest.exe");
// The settings saved before the deployment engine runs; the deploy executor
// writes it and the restore step reads it here, beside the program.
inline const QString INSTALLING_BACKUP_FILE = QStringLiteral("../config/backup_cfg_installing.dat");

// Files an installation of the agent leaves for its next run.
inline const QString RECOVERY_FILE = QStringLiteral("/usr/local/wyn/wyn_recovery.dat");
// Absolute, as are the two paths beside it, so no folder goes in front. This name and the next
// differ only by "_bkp".
inline const QString INSTALLER_BACKUP_CONFIG_FILE = QStringLiteral("/usr/local/wyn/wyn_cfg_bkp.dat");
inline const QString INSTALLER_USER_CONFIG_FILE = QStringLiteral("/usr/local/wyn/wyn_cfg.dat");

// The local record files and the old local database, one folder for both.
inline const QString WYN_RECORD_FOLDER = QStringLiteral("/etc/config/wyn/");
// Spells out the folder of WYN_RECORD_FOLDER instead of being built from it, as
// WYN_SETTINGS_BACKUP_FILE does too; moving the folder means changing all three.
inline const QString WYN_LOCAL_DATABASE = QStringLiteral("/etc/config/wyn/wyn.pdb");
// The settings backup written after every change of settings.
inline const QString WYN_SETTINGS_BACKUP_FILE = QStringLiteral("/etc/config/wyn/backup_cfg.dat");
// Backups in the work folder: the one a self-update writes for the migration,
// and the one older providers kept there.
inline const QString SELF_UPDATE_BACKUP_NAME = QStringLiteral("backup_cfg_selfupdate.dat");
// A bare name, equal to the last part of WYN_SETTINGS_BACKUP_FILE, so only the folder tells the
// two files apart.
inline const QString WORK_FOLDER_BACKUP_NAME = QStringLiteral("backup_cfg.dat");

// Controller namespace and page names.
inline const QString CVNTOOLS_NS = QStringLiteral("CVNWYN");
inline const QString CVNTOOLS_SETTINGS_NS = QStringLiteral("Settings");
inline const QString CVNTOOLS_DEPLOY_RESULTS_NS = QStringLiteral("DeployResults");
inline const QString CVNTOOLS_SYSTEM_INVENTORY_NS = QStringLiteral("SystemInventory");
// Lower case throughout, unlike "Settings" or "DeployResults" above. QString compares with case by
// default, so the spelling has to be kept.
inline const QString CVNTOOLS_TASKSETTINGS_NS = QStringLiteral("tasksettings");
inline const QString OS_SETTINGS_NS = QStringLiteral("CvnServerSettings");
inline const QString OS_FWSETTINGS_NS = QStringLiteral("firmwaredriverbaselinesettings");
inline const QString OS_PNVTASKSETTINGS_NS = QStringLiteral("pnvtasksettings");
inline const QString NIMO_TASK_QUEUE = QStringLiteral("updatetaskqueue");

// Controller resource paths.
inline const QString CVNTOOLS_URI_END_LEGACY = QStringLiteral("/cvnwyn");
// Of the three cvnwyn endings only this one closes with a slash. An endsWith() test with it fails
// on an address that stops at "/cvnwyn".
inline const QString CVNTOOLS_URI_END_REDFISH = QStringLiteral("/cvnwyn/");
inline const QString CVNTOOLS_URI_END = QStringLiteral("/cvnwyn");
inline const QString OS_SETTINGS_URI_END_LEGACY = QStringLiteral("/cvnserversettings");
// Follows the same pattern: the closing slash is here only, and the other two cvnserversettings
// endings are equal.
inline const QString OS_SETTINGS_URI_END_REDFISH = QStringLiteral("/cvnserversettings/");
inline const QString OS_SETTINGS_URI_END = QStringLiteral("/cvnserversettings");
// The blanks at both ends belong to the value. It can stand between two words of a command text,
// but it does not equal "/rest/v1" until it is trimmed.
inline const QString REST_URI = QStringLiteral(" /rest/v1 ");
// No closing slash, so whatever is appended has to bring its own: with CVNTOOLS_URI_END the result
// is "/rest/v1/Providers/cvnwyn".
inline const QString PROVIDER_URI = QStringLiteral("/rest/v1/Providers");
inline const QString MANAGER_URI = QStringLiteral("/rest/v1/Managers");
inline const QString SYSTEMS_URI = QStringLiteral("/rest/v1/Systems");
// The two registry paths and the four schema paths below each spell out "2_6.0", so a change of
// that part has to be made in all six.
inline const QString CVNTOOLS_REGISTRY_PATH_EN =
    QStringLiteral("/rest/v1/registrystore/registries/en/wynreg.2_6.0");
inline const QString CVNTOOLS_REGISTRY_PATH_JP =
    QStringLiteral("/rest/v1/registrystore/registries/jp/wynreg.2_6.0");
inline const QString CVNTOOLS_SCHEMA_CVNTOOLS_NS = QStringLiteral("/rest/v1/schemastore/en/wyn.2_6.0");
inline const QString CVNTOOLS_SCHEMA_CVNTOOLS_SETTINGS_NS =
    QStringLiteral("/rest/v1/schemastore/en/wynsettings.2_6.0");
inline const QString CVNTOOLS_SCHEMA_CVNTOOLS_DEPLOYRESULTS_NS =
    QStringLiteral("/rest/v1/schemastore/en/wyndeployresults.2_6.0");
inline const QString CVNTOOLS_SCHEMA_CVNTOOLS_INVENTORYRESULTS_NS =
    QStringLiteral("/rest/v1/schemastore/en/wynsysteminventory.2_6.0");
// Differs from the expanded form below in case as well ("updateService/updatetaskqueue" against
// "UpdateService/UpdateTaskQueue"), so the paths match only when case is ignored.
inline const QString UPDATETASKQUEUE_URI = QStringLiteral("/redfish/v1/updateService/updatetaskqueue/");
// In Redfish this query asks for the members' contents within the reply instead of bare links,
// which saves a request per entry. A shell would replace "$expand", so the text needs single
// quotes when it passes through one.
inline const QString EXPANDED_NIMO_TASK_QUEUE_QUERY =
    QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/?$expand=.");
// Same text as EXPANDED_NIMO_TASK_QUEUE_QUERY; a change to one has to be made in the other.
inline const QString EXPANDED_UPDATETASKQUEUE_URI =
    QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/?$expand=.");
inline const QString EXPANDED_NIMO_COMPONENT_QUEUE_QUERY =
    QStringLiteral("/redfish/v1/UpdateService/ComponentRepository/?$expand=.");
// Likewise equal to EXPANDED_NIMO_COMPONENT_QUEUE_QUERY.
inline const QString EXPANDED_COMPONENTQUEUE_URI =
    QStringLiteral("/redfish/v1/UpdateService/ComponentRepository/?$expand=.");
// The manager's id is fixed as 1 in the path, here and in CERTIFICATE_URI, which repeats this
// address in full.
inline const QString SECURITY_SERVICE_URI = QStringLiteral("/redfish/v1/Managers/1/SecurityService/");
inline const QString CERTIFICATE_URI =
    QStringLiteral("/redfish/v1/Managers/1/SecurityService/CertificateAuthentication/");
inline const QString SESSIONS_URI = QStringLiteral("/redfish/v1/Sessions/");

// Member and tag names of controller pages and replies.
inline const QString SECURITY_SERVICE_STATE = QStringLiteral("SecurityState");
inline const QString SECURITY_SERVICE_STATE_HIGHSECURITY = QStringLiteral("HighSecurity");
inline const QString SECURITY_SERVICE_STATE_SUITEB = QStringLiteral("SuiteB");
inline const QString SECURITY_SERVICE_STATE_FIPS = QStringLiteral("FIPS");
inline const QString CERTIFICATE_LOGIN_ENABLED = QStringLiteral("CertificateLoginEnabled");
inline const QString STRICT_CAC_MODE_ENABLED = QStringLiteral("StrictCACModeEnabled");
// JSON member names are case-sensitive: looking up "links" does not find a member called "Links".
inline const QString LINKS_TAG = QStringLiteral("links");
// Contained in "Members", so a substring search for this one also hits the other; a lookup by
// exact key keeps them apart.
inline const QString MEMBER_TAG = QStringLiteral("Member");
inline const QString MEMBERS_TAG = QStringLiteral("Members");
inline const QString RESOURCES_TAG = QStringLiteral("Resources");
inline const QString HREF_TAG = QStringLiteral("href");
inline const QString TYPE_TAG = QStringLiteral("Type");
inline const QString VIRTUAL_MEDIA = QStringLiteral("VirtualMedia");
inline const QString MEDIA_TYPES = QStringLiteral("MediaTypes");
inline const QString MEDIA_INSERTED = QStringLiteral("Inserted");
inline const QString FIRMWARE_TAG = QStringLiteral("Firmware");
inline const QString CURRENT_TAG = QStringLiteral("Current");
inline const QString VERSIONSTRING_TAG = QStringLiteral("VersionString");
inline const QString FIRMWARE_VERSION_TAG = QStringLiteral("FirmwareVersion");
inline const QString REGSEQ_TAG = QStringLiteral("RegisterSequence");
inline const QString TRUSTEDMODULES_TAG = QStringLiteral("TrustedModules");
inline const QString OEM_TAG = QStringLiteral("Oem");
inline const QString STATUS_TAG = QStringLiteral("Status");
// The plain word "State" is not peculiar to this use, so it has to be looked up in the right
// object, not searched for across a page.
inline const QString TPM_STATE_TAG = QStringLiteral("State");
inline const QString PRESENT_AND_ENABLED = QStringLiteral("PresentEnabled");
// "PresentEnabled" ends with this word, so only a test for equality tells the two states apart.
inline const QString TPM_STATE_ENABLED = QStringLiteral("Enabled");
inline const QString FWFlashTPMOverrideEnabled = QStringLiteral("FWFlashTPMOverrideEnabled");
// Names with "@" are annotations rather than properties of the resource. This one holds a
// resource's address, the value to request when a link is followed.
inline const QString ODATA_ID = QStringLiteral("@odata.id");
inline const QString ODATA_TYPE = QStringLiteral("@odata.type");
inline const QString ODATA_CONTEXT = QStringLiteral("@odata.context");
inline const QString MSG_EXTENSION_INFO = QStringLiteral("@Message.ExtendedInfo");
// A Redfish message id joins registry, version and key with dots, as in "Base.1.0.Success", so
// comparing it with a bare key means taking the part after the last dot.
inline const QString MSGID = QStringLiteral("MessageId");

// Regular expressions besides the base block.
inline const QString REGEX_NIMO_VERSION = QStringLiteral("Nimo ([45]) v([0-9]+\\.[0-9][0-9])");
// Group 1 is the generation, group 2 the version: "Nimo 5 version 2.65" gives "5" and "2.65". Two
// digits after the dot are required, so "2.6" does not match. The expression above wants "v"
// directly before the number instead of the word "version".
inline const QString REGEX_REDFISH_NIMO_VERSION = QStringLiteral("Nimo ([45]) version ([0-9]+\\.[0-9][0-9])");

// Operation words, options and files of the controller REST access.
inline const QString RESTPOST = QStringLiteral("rawpost");
inline const QString RESTGET = QStringLiteral("rawget");
inline const QString RESTPATCH = QStringLiteral("rawpatch");
inline const QString RESTDELETE = QStringLiteral("rawdelete");
inline const QString RESTPUT = QStringLiteral("rawput");
inline const QString RESTDOWNLOADCOMP = QStringLiteral("downloadcomp");
inline const QString RESTGOOEY = QStringLiteral("cvngooey");
// The seven names from here to REST_CVNGOOEY hold the same texts as the seven before them, pair by
// pair, so each pair has to change together.
inline const QString REST_POST = QStringLiteral("rawpost");
inline const QString REST_GET = QStringLiteral("rawget");
inline const QString REST_PATCH = QStringLiteral("rawpatch");
inline const QString REST_DELETE = QStringLiteral("rawdelete");
inline const QString REST_PUT = QStringLiteral("rawput");
inline const QString REST_DOWNLOADCOMP = QStringLiteral("downloadcomp");
inline const QString REST_CVNGOOEY = QStringLiteral("cvngooey");
inline const QString REST_OUTDIR = QStringLiteral("--outdir");
inline const QString REST_COMMAND_ARG = QStringLiteral("-e");
inline const QString REST_COMMAND_ARG_BINFILE = QStringLiteral("--binfile");
inline const QString PAYLOAD_ARG = QStringLiteral("-f");
inline const QString PAYLOAD_FILENAME = QStringLiteral("JsonPayload");
inline const QString CONTENT_ARG = QStringLiteral("-c");
inline const QString CONTENT_TYPE_VALUE = QStringLiteral("application/json");
inline const QString CVNBLOBEXENAME = QStringLiteral("cvnblob");
// Ends with a slash, so a file name can follow directly; with "nimorest" added it equals
// REST_BINARY_LOCATION_LINUX.
inline const QString CVNREST_LOG_FILE_LOCATION_LINUX = QStringLiteral("/opt/wyn/rest/usr/sbin/");
inline const QString REST_BINARY_LOCATION_LINUX = QStringLiteral("/opt/wyn/rest/usr/sbin/nimorest");

// Keys of the controller-detail cache.
inline const QString ZRV_FILE_CACHE_ENTRY_CVNWYN_NAME_SPACE_REF = QStringLiteral("cvnwynNSRef");
// Writer and reader have to use the same key text; after a change, entries stored under the old
// key are no longer found.
inline const QString ZRV_FILE_CACHE_ENTRY_PNV_NAME_SPACE_REF = QStringLiteral("pnvNSRef");
inline const QString ZRV_FILE_CACHE_ENTRY_CVNWYN_PROVIDER_URL = QStringLiteral("cvnwynProviderURL");
inline const QString ZRV_FILE_CACHE_ENTRY_NIMO_FW_VERSION = QStringLiteral("nimoFWVersion");
inline const QString ZRV_FILE_CACHE_ENTRY_NIMO_TYPE = QStringLiteral("nimoType");
inline const QString ZRV_FILE_CACHE_ENTRY_CVNWYN_PROVIDER_TYPE = QStringLiteral("cvnwynProviderType");

// Update-result message names of the controller's update task queue.
inline const QString UpdateFailed = QStringLiteral("UpdateFailed");
// The text is "SuccessFeedback", which begins with the "Success" of the next constant. A prefix or
// substring test for the shorter one catches both, so compare whole names.
inline const QString UpdateSuccess = QStringLiteral("SuccessFeedback");
inline const QString UpdateSuccessOnly = QStringLiteral("Success");
inline const QString UpdateRebootRequired = QStringLiteral("SystemResetRequired");
inline const QString UpdateDeviceResetRequired = QStringLiteral("DeviceResetRequired");
// Both texts above end with this one, so a test by ending has to try them first or use equality.
inline const QString UpdateResetRequired = QStringLiteral("ResetRequired");
inline const QString UpToDate = QStringLiteral("AlreadyUpToDate");
inline const QString UpdateRepositoryUnavailable = QStringLiteral("UpdateRepositoryUnavailable");
inline const QString UpdateNotApplicable = QStringLiteral("UpdateNotApplicable");
inline const QString UpdateBadParameter = QStringLiteral("UpdateBadParameter");
inline const QString UpdateInvalidOS = QStringLiteral("UpdateInvalidOS");
inline const QString UpdateInvalidFile = QStringLiteral("UpdateInvalidFile");
inline const QString UpdateCancelled = QStringLiteral("UpdateCancelled");
inline const QString UpdateAlreadyInProgress = QStringLiteral("UpdateAlreadyInProgress");
inline const QString UpdateDependencyFailure = QStringLiteral("UpdateDependencyFailure");
inline const QString UpdateInternalError = QStringLiteral("InternalError");

// Installer command lines and options.
inline const QString uninstallCompCommand = QStringLiteral("esxcli software component remove -n");
// Stops at the option with no blank after it; the caller adds the blank and the name, giving
// "esxcli software vib remove -n wyn" for AgentVibName.
inline const QString uninstallVibCommand = QStringLiteral("esxcli software vib remove -n");
inline const QString validateVIBCommand = QStringLiteral("esxcli software sources vib list -d");
// Arguments only: unlike the three commands above it does not begin with "esxcli", so the program
// is named separately.
inline const QString gSwZIPExecParams = QStringLiteral("software vib install");
// The "./" makes this depend on the working folder, which has to be the one holding the
// component's program when the command starts.
inline const QString installFwCompCommand = QStringLiteral("./Execute_Component");
// Two options in one string. Given to a process as a single argument they would arrive as one
// word, so they are split at the blank first; the rpm options below need the same.
inline const QString gFwZIPExecParams = QStringLiteral("-s -f");
// The agent's own package in a VMware bundle.
inline const QString AgentVibName = QStringLiteral("wyn");
// Skips the package's scripts and the dependency check, and lets rpm overwrite files of other
// packages, reinstall the same version and go back to an older one.
inline const QString gFwRPMExecParams =
    QStringLiteral("-Uvh --noscripts --nodeps --replacefiles --replacepkgs --oldpackage");
// The same options without --noscripts, so here the package's own scripts do run.
inline const QString gSwRPMExecParams =
    QStringLiteral("-Uvh --nodeps --replacefiles --replacepkgs --oldpackage");
inline const QString gcvnsetupParams = QStringLiteral("-s");
inline const QString gwindowsCompParams = QStringLiteral("/s");
inline const QString RPM_EXECUTE_SHELL_SCRIPT = QStringLiteral("rpmselfupdate.sh");

// Component logs, markers and banners.
inline const QString FIRMWARE_COMP_DIR = QStringLiteral("/opt/Tovak_Component");
inline const QString VREX_LOG_DIR = QStringLiteral("/var/vrex");
inline const QString VREX_LOG_FILE = QStringLiteral("/var/vrex/Component.log");
// The folder is written out again here and in VREX_LOG_FILE, so changing VREX_LOG_DIR alone does
// not move either file.
inline const QString RPM_REBOOT_REQUIRED_FLAG = QStringLiteral("/var/vrex/cvn-rpm-reboot-required");
inline const QString CONSOLE_OUTPUT_LOG = QStringLiteral("consolelog.log");
// The leading newline puts the banner on a line of its own even when the text before it lacks a
// line end. Code that searches for the whole constant has to find both newlines too.
inline const QString LOG_ENTRY_TAG =
    QStringLiteral("\n=============== Brennic Tool Installation Log ===============\n");
inline const QString LOG_END_TAG =
    QStringLiteral("\n==================================================================\n");
inline const QString NO_LOG_TAG = QStringLiteral("\nError: Update log is not generated by component.\n");

// Host identities that the agent looks for. They are ours to choose; the
// host-program stand-ins (sim/host) print the same values.
// The controller check matches one line of "lspci -p" against
// "<vendor>.*<device pattern>.*<subsystem vendor>.*<subsystem device class>".
inline const QString KYV10_PCI_VENDOR_ID = QStringLiteral("1f0b");
// Matches the five ids 0a05 to 0a09. It is a piece of a regular expression and cannot be compared
// as plain text.
inline const QString KYV10_PCI_DEVICE_PATTERN = QStringLiteral("0a0[5-9]");
// Same text as the vendor id, yet the joined pattern needs it a second time after the device id: a
// line with "1f0b" only once does not match.
inline const QString KYV10_PCI_SUBSYSTEM_VENDOR_ID = QStringLiteral("1f0b");
// One digit from 4 to 9 anywhere after the subsystem vendor is enough, since ".*" stands before
// it: "0014" matches through its 4.
inline const QString KYV10_PCI_SUBSYSTEM_DEVICE_CLASS = QStringLiteral("[4-9]");
// The two company abbreviations that the maker's virtual DVD drive reports as
// its vendor text, tried before "Nimo" and "BMC".
inline const QString VMEDIA_VENDOR_ABBREV2 = QStringLiteral("BR");
// Begins with the other abbreviation, so a prefix test for "BR" accepts "BRN" as well; equality is
// needed to know which one was reported.
inline const QString VMEDIA_VENDOR_ABBREV3 = QStringLiteral("BRN");
// Every vendor text that a drive of the controller's virtual media reports;
// a new CD-ROM device with any other vendor is not the controller's.
inline const QStringList VMEDIA_VENDOR_NAMES = {VMEDIA_VENDOR_ABBREV2, VMEDIA_VENDOR_ABBREV3,
                                                QStringLiteral("Nimo"), QStringLiteral("BMC")};

#endif
