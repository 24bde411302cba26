// What each kind of Redfish resource takes from a client: the members a PATCH may write, the
// query parameters a read may carry, and the OData documents built from the tree.
#pragma once

#include <json/json.h>

#include <map>
#include <string>
#include <vector>

namespace nimo
{

// "#ComputerSystem.v1_4_0.ComputerSystem" -> "ComputerSystem" (and its version "v1_4_0");
// "#ComputerSystemCollection.ComputerSystemCollection" -> "ComputerSystemCollection" (no version).
struct ODataType
{
    std::string schema, version, type;
    bool valid() const { return !schema.empty(); }
    std::string versioned() const { return version.empty() ? schema : schema + "." + version; }
};
ODataType parseODataType(const Json::Value& resource);

// The members of a schema a client may write, as paths ("Boot/BootSourceOverrideTarget"); a
// path names its whole subtree. Null for a schema the service has no rules for.
const std::vector<std::string>* writableMembers(const std::string& schema);

// One member of a PATCH that is not applied, and why.
struct Refusal
{
    std::string messageId; // "Base.1.8.PropertyUnknown" or "Base.1.8.PropertyNotWritable"
    std::string property;  // "Boot/BootSourceOverrideMode"
};

// Splits a PATCH into what may be applied and what may not: a member the rules do not list is
// not writable when the resource holds it (or it is "Id"), else unknown. OData annotations are
// dropped: they are the service's own and a client sending them changes nothing.
void sortPatch(const Json::Value& patch, const Json::Value& resource,
               const std::vector<std::string>& writable, Json::Value& applied, std::vector<Refusal>& refused);

// The message a refusal is reported with ("@Message.ExtendedInfo" entry).
Json::Value refusalMessage(const Refusal& r);

// A read's query: "$expand" (members of a collection in line), "$top"/"$skip" (a page of
// them); other "$" parameters are not supported. Parameters without "$" are ignored.
struct Query
{
    bool expand = false;
    long top = -1, skip = 0;
    int status = 0; // nonzero: the request is refused with this status and message
    std::string messageId, message;
    std::vector<std::string> args;
};
Query parseQuery(const std::string& query);

// The members of the service root that the OData service document lists.
Json::Value serviceDocument(const Json::Value& serviceRoot);

// "$metadata": one reference per schema the resources name, to the seed's own schema file that
// declares it, else to the published one; "Service" is the entity container.
std::string metadataDocument(const std::vector<ODataType>& types,
                             const std::map<std::string, std::string>& localSchemaFiles);

// The namespaces a CSDL schema file declares ("<Schema Namespace=...>").
std::vector<std::string> declaredNamespaces(const std::string& csdl);

// Where a resource's schema is described: the seed's file, else the published JSON schema.
std::string describedBy(const ODataType& t, const std::map<std::string, std::string>& localSchemaFiles);

// Privilege names of roles, as bits of the service's own privilege scheme.
uint32_t privilegeBits(const Json::Value& assignedPrivileges);

} // namespace nimo
