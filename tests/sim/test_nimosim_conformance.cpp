// nimo-sim as a Redfish service that standard clients and conformance tools judge: methods per
// resource kind, sessions, HEAD, request validation, headers, the OData documents and accounts
// of the default seed, image URIs and a mockup's plain registry file.
#include "imageserver.h"
#include "nimosim_https.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QXmlStreamReader>

#include <map>
#include <set>

using namespace nimotest;

namespace
{

// Adds to the HTTPS fixture what these tests share: reading the message ids of a reply and making
// an account. Each test starts its own simulator with startHttps and returns at once when that
// gives false, then sends its requests through once(), each on a new connection.
class NimoSimConformance : public NimoSimHttpsTest
{
protected:
    // Every "MessageId" of a reply: an error's, or a success's annotations.
    static std::vector<std::string> messageIds(const Reply& r)
    {
        // An error keeps its messages below "error", while a success that has remarks carries the
        // same array at the top of the resource. A body with neither gives an empty list.
        QJsonObject body = r.json();
        QJsonArray info = body.contains("error")
                              ? body.value("error").toObject().value("@Message.ExtendedInfo").toArray()
                              : body.value("@Message.ExtendedInfo").toArray();
        std::vector<std::string> ids;
        for (const auto& m : info)
            ids.push_back(m.toObject().value("MessageId").toString().toStdString());
        return ids;
    }
    // Makes an account with the token of admin and returns its Location, the path the tests later
    // read, change and delete. A refusal is recorded as a failure but does not stop the test, so a
    // caller that builds on the path checks that it is not empty.
    std::string account(const std::string& user, const std::string& password, const std::string& role,
                        const std::string& admin)
    {
        Reply r = once(rq("POST", "/redfish/v1/AccountService/Accounts", admin,
                          R"({"UserName":")" + user + R"(","Password":")" + password + R"(","RoleId":")" +
                              role + R"("})"));
        EXPECT_EQ(r.status, 201) << r.body;
        return r.header("Location");
    }
};

// The methods tried against each resource: one that its Allow header does not name has to be
// refused.
const char* const kWrites[] = {"POST", "PATCH", "PUT", "DELETE"};

TEST_F(NimoSimConformance, EachResourceAllowsWhatItsKindAllowsAndRefusesTheRestWith405)
{
    if (!startHttps())
        return;
    // The path of the session made by this login becomes a row of the table. Its Allow names
    // DELETE, so the loop does not send one, and the token stays good for the rows that follow.
    std::string session;
    std::string token = login("admin", "nimo-admin-pass", &session);
    struct
    {
        // Allow is compared as a whole string, so the order of the methods and the ", " between
        // them count too.
        std::string path, allow;
    } table[] = {
        {"/redfish", "GET, HEAD"},
        {"/redfish/v1", "GET, HEAD"},
        {"/redfish/v1/odata", "GET, HEAD"},
        {"/redfish/v1/$metadata", "GET, HEAD"},
        {"/redfish/v1/Systems", "GET, HEAD"},
        {"/redfish/v1/Systems/1", "GET, HEAD, PATCH"},
        {"/redfish/v1/Managers", "GET, HEAD"},
        {"/redfish/v1/Managers/1", "GET, HEAD, PATCH"},
        {"/redfish/v1/Managers/1/VirtualMedia", "GET, HEAD"},
        {"/redfish/v1/Managers/1/VirtualMedia/2", "GET, HEAD, PATCH"},
        {"/redfish/v1/Managers/1/DateTime", "GET, HEAD, PATCH"},
        {"/redfish/v1/Managers/1/SecurityService", "GET, HEAD"},
        {"/redfish/v1/SessionService", "GET, HEAD, PATCH"},
        {"/redfish/v1/SessionService/Sessions", "GET, HEAD, POST"},
        {session, "GET, HEAD, DELETE"},
        {"/redfish/v1/AccountService", "GET, HEAD"},
        {"/redfish/v1/AccountService/Accounts", "GET, HEAD, POST"},
        {"/redfish/v1/AccountService/Accounts/1", "GET, HEAD"},
        {"/redfish/v1/AccountService/Roles", "GET, HEAD"},
        {"/redfish/v1/AccountService/Roles/Administrator", "GET, HEAD"},
        {"/redfish/v1/Providers", "GET, HEAD, POST"},
        {"/redfish/v1/UpdateService", "GET, HEAD, PATCH"},
        {"/redfish/v1/UpdateService/UpdateTaskQueue", "GET, HEAD, POST"},
        {"/redfish/v1/UpdateService/ComponentRepository", "GET, HEAD, POST"},
        {"/redfish/v1/TaskService/Tasks", "GET, HEAD"},
        {"/redfish/v1/schemastore", "GET, HEAD"},
        {"/redfish/v1/Schemas/Nimo_v1.xml", "GET, HEAD"},
    };
    for (const auto& row : table)
    {
        // The read comes first: a path that does not answer 200 ends the test here, before a
        // refused write could be mistaken for the right answer.
        Reply get = once(rq("GET", row.path, token));
        ASSERT_EQ(get.status, 200) << row.path;
        EXPECT_EQ(get.header("Allow"), row.allow) << row.path;
        // What the header leaves out is refused, and the refusal says the same.
        for (const char* method : kWrites)
        {
            // With "GET, HEAD, PATCH" the loop skips PATCH and sends POST, PUT and DELETE. Methods
            // the resource does allow are not tried here, so the loop changes nothing it reads
            // later.
            if (row.allow.find(method) != std::string::npos)
                continue;
            // DELETE goes without a body. The others bring an empty object, so that the refusal is
            // about the method and not about missing JSON.
            Reply r = once(rq(method, row.path, token, method == std::string("DELETE") ? "" : "{}"));
            EXPECT_EQ(r.status, 405) << method << " " << row.path << " " << r.body;
            EXPECT_EQ(r.header("Allow"), row.allow) << method << " " << row.path;
            EXPECT_EQ(r.messageId(), "Base.1.8.OperationNotAllowed") << method << " " << row.path;
        }
    }
    // By now the loop has sent POST, PATCH, PUT and DELETE to the Systems collection. These reads
    // show that the refusals had no effect: still one member, and no second system.
    EXPECT_EQ(once(rq("GET", "/redfish/v1/Systems/2", token)).status, 404) << "no system was made";
    EXPECT_EQ(once(rq("GET", "/redfish/v1/Systems", token)).json().value("Members@odata.count").toInt(), 1);
    // A PUT to a path below the collection that does not exist is answered 404, not 201: systems
    // cannot be made this way, unlike the pages of the next test.
    EXPECT_EQ(once(rq("PUT", "/redfish/v1/Systems/2", token, "{}")).status, 404) << "PUT makes no system";
    // The root was also sent writes by the loop and must still have its seeded name.
    EXPECT_EQ(once(rq("GET", "/redfish/v1", token)).json().value("Name").toString(), "Root Service");
}

// The agent's own roads: provider, its pages and the manager's, the stores, queue items.
TEST_F(NimoSimConformance, TheAgentsWritesStayAllowed)
{
    // The table changes queue item 1, so the seed has to bring one. It has State but no Result,
    // which lets the test see a member being added.
    std::string seed = seedWith({{"redfish/v1/UpdateService/UpdateTaskQueue/1/index.json",
                                  R"({"@odata.type":"#NimoUpdateTaskQueueItem.v1_0_0.NimoUpdateTaskQueueItem",
                                      "Id":"1","Name":"item","State":"Pending",
                                      "@odata.id":"/redfish/v1/UpdateService/UpdateTaskQueue/1"})"}});
    ASSERT_FALSE(seed.empty());
    if (!startHttps(seed))
        return;
    std::string token = login();
    // The provider is registered before its pages are written. Its Location is kept for the DELETE
    // at the end of the test.
    Reply provider = once(rq("POST", "/redfish/v1/Providers/", token, R"({"Name":"WYN"})"));
    ASSERT_EQ(provider.status, 201);
    struct
    {
        // The rows build on each other: a PUT that makes a page expects 201, and the PATCH after
        // it expects 200 because the page is there by then. The paths are written in lower case
        // and with a trailing slash in places, and both forms must reach the same resources.
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* allow; // of the resource afterwards
    } table[] = {
        {"PUT", "/redfish/v1/systems/1/cvnwyn/", R"({"@odata.type":"#WYN.v2_7_1.WYN","Mode":"x"})", 201,
         "GET, HEAD, PATCH, PUT, DELETE"},
        {"PATCH", "/redfish/v1/systems/1/cvnwyn/", R"({"Mode":"autodeploy","@odata.type":"#WYN.v2_7_1.WYN"})",
         200, "GET, HEAD, PATCH, PUT, DELETE"},
        {"PUT", "/redfish/v1/systems/1/cvnwyn/Settings/", R"({"RebootOptions":{"Action":"IfNeeded"}})", 201,
         "GET, HEAD, PATCH, PUT, DELETE"},
        {"PUT", "/redfish/v1/systems/1/cvnserversettings/tasksettings/", R"({"Tasks":[]})", 201,
         "GET, HEAD, PATCH, PUT, DELETE"},
        {"PATCH", "/redfish/v1/systems/1/cvnserversettings/tasksettings/", R"({"Id":"kept","Tasks":[1]})",
         200, "GET, HEAD, PATCH, PUT, DELETE"},
        {"PUT", "/redfish/v1/schemastore/en/WYN.v2_7_1.json/", R"({"title":"#WYN.v2_7_1.WYN"})", 201,
         "GET, HEAD, PATCH, PUT, DELETE"},
        {"PUT", "/redfish/v1/registrystore/registries/en/wynreg.v2_7_1.wynreg/", R"({"Messages":{}})", 201,
         "GET, HEAD, PATCH, PUT, DELETE"},
        {"PATCH", "/redfish/v1/UpdateService/UpdateTaskQueue/1", R"({"State":"Complete","Result":"Success"})",
         200, "GET, HEAD, PATCH"},
        {"POST", "/redfish/v1/UpdateService/UpdateTaskQueue", R"({"Name":"posted"})", 201, nullptr},
        // A page of a client's own where none is (the channel library's gzip upload test puts one).
        {"PUT", "/redfish/v1/Systems/1/clientpage", R"({"A":1})", 201, "GET, HEAD, PATCH, PUT, DELETE"},
    };
    for (const auto& row : table)
    {
        Reply r = once(rq(row.method, row.path, token, row.body));
        EXPECT_EQ(r.status, row.status) << row.method << " " << row.path << " " << r.body;
        // The POST to the queue has no allow value, since what it makes lives at another path than
        // the one in the row.
        if (row.allow)
        {
            EXPECT_EQ(once(rq("GET", row.path, token)).header("Allow"), row.allow) << row.path;
        }
    }
    // State was replaced and Result added by the one PATCH in the table.
    QJsonObject item = once(rq("GET", "/redfish/v1/UpdateService/UpdateTaskQueue/1", token)).json();
    EXPECT_EQ(item.value("State").toString(), "Complete");
    EXPECT_EQ(item.value("Result").toString(), "Success") << "the agent adds members to a queue item";
    // Here "Id" was sent by a client and kept. On a standard resource such as Systems/1 the same
    // member is refused as not writable, as the PATCH test below shows.
    QJsonObject tasks =
        once(rq("GET", "/redfish/v1/systems/1/cvnserversettings/tasksettings/", token)).json();
    EXPECT_EQ(tasks.value("Id").toString(), "kept") << "the manager's pages take what they are sent";
    // The page was put with a trailing slash and is read without one.
    EXPECT_EQ(once(rq("GET", "/redfish/v1/schemastore/en/WYN.v2_7_1.json", token)).status, 200);
    EXPECT_EQ(once(rq("DELETE", provider.header("Location"), token)).status, 200);
}

TEST_F(NimoSimConformance, SessionsAreCreatedThroughTheCollectionAndItsMembersForm)
{
    if (!startHttps())
        return;
    // This string hides the fixture's login method inside the test, which is why the call further
    // down names NimoSimHttpsTest::login in full.
    const std::string login = R"({"UserName":"admin","Password":"nimo-admin-pass"})";
    // A set, so that its size shows whether each login got a session of its own: four paths must
    // give four different locations.
    std::set<std::string> locations;
    for (const char* path :
         {"/redfish/v1/SessionService/Sessions", "/redfish/v1/SessionService/Sessions/Members",
          "/redfish/v1/SessionService/Sessions/Members/", "/redfish/v1/Sessions"})
    {
        // All four paths take the same body and no token. Whichever was used, the Location has to
        // lie in the one Sessions collection.
        Reply r = once(rq("POST", path, "", login));
        ASSERT_EQ(r.status, 201) << path << " " << r.body;
        ASSERT_FALSE(r.header("X-Auth-Token").empty()) << path;
        EXPECT_EQ(r.header("Location").rfind("/redfish/v1/SessionService/Sessions/", 0), 0u) << path;
        EXPECT_EQ(r.json().value("UserName").toString(), "admin") << path;
        locations.insert(r.header("Location"));
        // The new session is read with its own token, which proves both that the path exists and
        // that the token is accepted.
        Reply own = once(rq("GET", r.header("Location"), r.header("X-Auth-Token")));
        EXPECT_EQ(own.status, 200) << path << ": the token works";
    }
    EXPECT_EQ(locations.size(), 4u);
    Reply wrong = once(rq("POST", "/redfish/v1/SessionService/Sessions/Members", "",
                          R"({"UserName":"admin","Password":"wrong"})"));
    // A refused login must not name a session, as none was made; the count below confirms that.
    EXPECT_EQ(wrong.status, 401);
    EXPECT_TRUE(wrong.header("Location").empty());
    std::string token = NimoSimHttpsTest::login();
    // Four sessions from the loop and one from the login just above make 5. The attempt with the
    // wrong password adds none.
    EXPECT_EQ(once(rq("GET", "/redfish/v1/SessionService/Sessions", token))
                  .json()
                  .value("Members@odata.count")
                  .toInt(),
              5);
    // Only a collection that makes members has the form.
    EXPECT_EQ(once(rq("POST", "/redfish/v1/Systems/Members", token, "{}")).status, 404);
}

TEST_F(NimoSimConformance, NoHeadReplyHasABodyErrorsIncluded)
{
    if (!startHttps())
        return;
    std::string token = login();
    // Makes one path answer 503 with a body. The Count of -1 keeps the fault in force for both
    // requests the loop sends there, the HEAD and the GET.
    ASSERT_TRUE(sim.setFaults(QJsonObject{{"RedfishReply", QJsonObject{{"Status", 503},
                                                                       {"Body", "{\"busy\":true}"},
                                                                       {"Path", "/redfish/v1/TaskService"},
                                                                       {"Count", -1}}}}));
    struct
    {
        // An empty token sends the request without a login. The same Systems path therefore stands
        // twice: 200 with a token and 401 without.
        std::string path, token;
        int status;
    } table[] = {
        {"/redfish/v1", "", 200},
        {"/redfish/v1/Systems", token, 200},
        {"/redfish/v1/Systems", "", 401},
        {"/redfish/v1/NoSuchThing", token, 404},
        {"/redfish/v1/Systems?$select=Name", token, 501},
        {"/redfish/v1/Systems?$top=x", token, 400},
        {"/redfish/v1/TaskService", token, 503},
    };
    for (const auto& row : table)
    {
        // On one kept-alive connection: the HEAD, then the GET of the same; a body after the
        // HEAD reply would be read as the start of the GET's.
        TlsConnection c;
        ASSERT_TRUE(c.connect(port));
        ASSERT_TRUE(c.send(rq("HEAD", row.path, row.token)));
        // The argument tells the reader that no body follows, although the reply names a length.
        Reply head = parseReply(c.reply(true));
        ASSERT_TRUE(c.send(rq("GET", row.path, row.token)));
        Reply get = parseReply(c.reply());
        EXPECT_EQ(head.status, row.status) << row.path;
        EXPECT_TRUE(head.body.empty()) << row.path;
        EXPECT_EQ(get.status, row.status) << row.path << ": nothing was left of the HEAD reply";
        EXPECT_FALSE(get.body.empty()) << row.path;
        // The HEAD must announce the length the GET really has, even though its own body is empty.
        // This holds for the error replies in the table too.
        EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size())) << row.path;
        // Bytes left over after the second reply would mean that one of the two sent more than its
        // header said.
        EXPECT_TRUE(c.buf.empty()) << row.path;
    }
}

TEST_F(NimoSimConformance, PatchAppliesWritableMembersAndReportsTheOthers)
{
    if (!startHttps())
        return;
    std::string token = login();
    // The last row of the table changes the provider's page, so the provider and the page have to
    // exist first.
    ASSERT_EQ(once(rq("POST", "/redfish/v1/Providers", token, R"({"Name":"WYN"})")).status, 201);
    ASSERT_EQ(once(rq("PUT", "/redfish/v1/Systems/1/cvnwyn/", token, R"({"A":1})")).status, 201);
    struct
    {
        // A request that changes at least one member gives 200 and lists the refused ones as
        // remarks; one in which nothing could be applied gives 400. So
        // {"AssetTag":"mixed","Bogus":1} passes with a remark, and {"Bogus":1} alone fails. The
        // provider's page in the last row takes whatever it is sent, "Id" included.
        const char* path;
        const char* body;
        int status;
        std::vector<std::string> refused; // MessageId:property
    } table[] = {
        {"/redfish/v1/Systems/1", R"({"AssetTag":"mixed","Bogus":1})", 200, {"PropertyUnknown:Bogus"}},
        {"/redfish/v1/Systems/1",
         R"({"Model":"x","Boot":{"BootSourceOverrideTarget":"Pxe","Extra":1},"@odata.etag":"W/\"1\""})",
         200,
         {"PropertyUnknown:Boot/Extra", "PropertyNotWritable:Model"}},
        {"/redfish/v1/Systems/1", R"({"Bogus":1})", 400, {"PropertyUnknown:Bogus"}},
        {"/redfish/v1/Systems/1",
         R"({"Model":"x","SerialNumber":"y"})",
         400,
         {"PropertyNotWritable:Model", "PropertyNotWritable:SerialNumber"}},
        {"/redfish/v1/Systems/1", R"({"Id":"7"})", 400, {"PropertyNotWritable:Id"}},
        {"/redfish/v1/SessionService",
         R"({"SessionTimeout":900,"Sessions":{}})",
         200,
         {"PropertyNotWritable:Sessions"}},
        {"/redfish/v1/Managers/1/VirtualMedia/2",
         R"({"ImageName":"x.iso"})",
         400,
         {"PropertyNotWritable:ImageName"}},
        {"/redfish/v1/Managers/1/SecurityService/CertificateAuthentication",
         R"({"StrictCACModeEnabled":true,"CertificateLoginEnabled":true,"Name":"x"})",
         200,
         {"PropertyNotWritable:Name"}},
        {"/redfish/v1/Systems/1/cvnwyn/", R"({"B":2,"Id":"page","@odata.type":"#WYN.v2_7_1.WYN"})", 200, {}},
    };
    for (const auto& row : table)
    {
        Reply r = once(rq("PATCH", row.path, token, row.body));
        EXPECT_EQ(r.status, row.status) << row.path << " " << row.body << " " << r.body;
        QJsonObject body = r.json();
        // The refusals are under "error" in a 400 and at the top of the resource in a 200, so the
        // status decides where to look.
        QJsonArray info = r.status == 200
                              ? body.value("@Message.ExtendedInfo").toArray()
                              : body.value("error").toObject().value("@Message.ExtendedInfo").toArray();
        std::vector<std::string> refused;
        for (const auto& m : info)
        {
            QJsonObject o = m.toObject();
            // "Base.1.8." has 9 characters, so "Base.1.8.PropertyUnknown" with the first argument
            // "Bogus" becomes "PropertyUnknown:Bogus". A nested member is named by its path, as in
            // "Boot/Extra".
            refused.push_back(o.value("MessageId").toString().mid(9).toStdString() + ":" +
                              o.value("MessageArgs").toArray()[0].toString().toStdString());
            EXPECT_TRUE(o.value("MessageId").toString().startsWith("Base.1.")) << row.body;
        }
        // The lists must agree in order as well. The second row expects Boot/Extra before Model
        // although its body names Model first. Its "@odata.etag" is not reported at all, because
        // annotations are passed over.
        EXPECT_EQ(refused, row.refused) << row.path << " " << row.body;
        if (r.status == 200)
        {
            EXPECT_TRUE(body.contains("@odata.id")) << "a 200 carries the resource: " << row.body;
        }
    }
    // Read after the whole table, this shows what the mixed requests really did: AssetTag and the
    // boot target were changed, while Model, SerialNumber and Id still have their seeded values
    // and the unknown members were not stored.
    QJsonObject system = once(rq("GET", "/redfish/v1/Systems/1", token)).json();
    EXPECT_EQ(system.value("AssetTag").toString(), "mixed");
    EXPECT_EQ(system.value("Model").toString(), "Kyv10 Rack Server");
    EXPECT_EQ(system.value("SerialNumber").toString(), "SIM0000001");
    EXPECT_EQ(system.value("Id").toString(), "1");
    EXPECT_FALSE(system.contains("Bogus"));
    EXPECT_EQ(system.value("Boot").toObject().value("BootSourceOverrideTarget").toString(), "Pxe");
    EXPECT_FALSE(system.value("Boot").toObject().contains("Extra"));
    EXPECT_EQ(once(rq("GET", "/redfish/v1/SessionService", token)).json().value("SessionTimeout").toInt(),
              900);
    EXPECT_TRUE(once(rq("GET", "/redfish/v1/Managers/1/SecurityService/CertificateAuthentication", token))
                    .json()
                    .value("StrictCACModeEnabled")
                    .toBool());
    // The same kind of "Id" that Systems/1 refused was stored on this page, next to the new member
    // B.
    QJsonObject page = once(rq("GET", "/redfish/v1/Systems/1/cvnwyn/", token)).json();
    EXPECT_EQ(page.value("Id").toString(), "page");
    EXPECT_EQ(page.value("B").toInt(), 2);
    // With nothing but an annotation there is no member to apply and none to report, so the answer
    // is a message of its own and not a list of refused properties.
    Reply annotationsOnly =
        once(rq("PATCH", "/redfish/v1/Systems/1", token, R"({"@odata.id":"/redfish/v1/Systems/1"})"));
    EXPECT_EQ(annotationsOnly.status, 400);
    EXPECT_EQ(annotationsOnly.messageId(), "Base.1.8.NoOperation");
}

TEST_F(NimoSimConformance, QueryParametersAreCheckedAndPageTheMembers)
{
    if (!startHttps())
        return;
    std::string token = login();
    // This collection has three members in a fixed order, enough for a first, a middle and a last
    // page with $top=1.
    const std::string roles = "/redfish/v1/AccountService/Roles";
    struct
    {
        const char* query;
        int status;
        const char* messageId;
        std::vector<std::string> members; // Ids when the members are expanded, else their last segment
        // Empty when nothing follows the page. Otherwise the new $skip is the old one plus the
        // page size: "?$skip=1&$top=1" returns Operator and points to $skip=2, where ReadOnly is
        // left. "?$top=0" returns no members and no link.
        const char* nextLink;
    } table[] = {
        {"", 200, "", {"Administrator", "Operator", "ReadOnly"}, ""},
        {"?$top=1", 200, "", {"Administrator"}, "/redfish/v1/AccountService/Roles?$skip=1&$top=1"},
        {"?$skip=1&$top=1", 200, "", {"Operator"}, "/redfish/v1/AccountService/Roles?$skip=2&$top=1"},
        {"?$skip=2", 200, "", {"ReadOnly"}, ""},
        {"?$skip=9", 200, "", {}, ""},
        {"?$top=0", 200, "", {}, ""},
        {"?$expand=.", 200, "", {"Administrator", "Operator", "ReadOnly"}, ""},
        {"?$expand=*($levels=1)&$top=2",
         200,
         "",
         {"Administrator", "Operator"},
         "/redfish/v1/AccountService/Roles?$skip=2&$top=2"},
        {"?rpvunknown", 200, "", {"Administrator", "Operator", "ReadOnly"}, ""},
        {"?only", 200, "", {"Administrator", "Operator", "ReadOnly"}, ""},
        {"?$top=x", 400, "Base.1.8.QueryParameterValueTypeError", {}, ""},
        {"?$skip=", 400, "Base.1.8.QueryParameterValueTypeError", {}, ""},
        {"?$top=-1", 400, "Base.1.8.QueryParameterOutOfRange", {}, ""},
        {"?$top=99999999999999999999", 400, "Base.1.8.QueryParameterOutOfRange", {}, ""},
        {"?$expand=everything", 400, "Base.1.8.QueryParameterValueTypeError", {}, ""},
        {"?$expand=.($levels=3)", 400, "Base.1.8.QueryParameterOutOfRange", {}, ""},
        {"?$expand=.($levels=x)", 400, "Base.1.8.QueryParameterValueTypeError", {}, ""},
        {"?$select=Name", 501, "Base.1.8.QueryNotSupported", {}, ""},
        {"?$filter=Id%20eq%20'ReadOnly'", 501, "Base.1.8.QueryNotSupported", {}, ""},
        {"?$rpvunknown", 501, "Base.1.8.QueryNotSupported", {}, ""},
        {"?$top=1&$orderby=Id", 501, "Base.1.8.QueryNotSupported", {}, ""},
    };
    for (const auto& row : table)
    {
        // An unknown parameter without "$" is ignored and gives 200, while an unknown one with "$"
        // gives 501. A number too long for 64 bits counts as out of range, not as a wrong type.
        Reply r = once(rq("GET", roles + row.query, token));
        EXPECT_EQ(r.status, row.status) << row.query << " " << r.body;
        // A successful reply has no message, so the rows with 200 expect an empty id here.
        EXPECT_EQ(r.messageId(), row.messageId) << row.query;
        if (r.status != 200)
            continue;
        QJsonObject body = r.json();
        std::vector<std::string> members;
        for (const auto& m : body.value("Members").toArray())
        {
            QJsonObject o = m.toObject();
            std::string id = o.value("@odata.id").toString().toStdString();
            // Cuts the path after its last slash: "/redfish/v1/AccountService/Roles/Operator"
            // gives "Operator". It works for plain links and for expanded members, since both
            // carry "@odata.id".
            members.push_back(id.substr(id.rfind('/') + 1));
            // Both sides are booleans: the privileges have to be there when the query expands the
            // members and must be missing when it does not, as a plain member is just a link.
            EXPECT_EQ(o.contains("AssignedPrivileges"),
                      std::string(row.query).find("$expand") != std::string::npos)
                << row.query;
        }
        EXPECT_EQ(members, row.members) << row.query;
        // Paging does not change this number: even "?$skip=9", which returns no members, still
        // reports 3.
        EXPECT_EQ(body.value("Members@odata.count").toInt(), 3) << row.query << ": the count is of all";
        EXPECT_EQ(body.value("Members@odata.nextLink").toString().toStdString(), row.nextLink) << row.query;
    }
    // The agent's expanded queue read is unchanged.
    EXPECT_EQ(once(rq("GET", "/redfish/v1/UpdateService/UpdateTaskQueue/?$expand=.", token)).status, 200);
}

TEST_F(NimoSimConformance, RolesGrantThePrivilegesTheServiceEnforcesAndPredefinedOnesAreFixed)
{
    if (!startHttps())
        return;
    std::string admin = login();
    // The controller's accounts, with the role their privileges match.
    QJsonArray listed = once(rq("GET", "/redfish/v1/AccountService/Accounts?$expand=.", admin))
                            .json()
                            .value("Members")
                            .toArray();
    // Comparing the whole map also catches an account too many or one that is missing, not only a
    // wrong role.
    std::map<std::string, std::string> roleOf;
    for (const auto& a : listed)
    {
        roleOf[a.toObject().value("UserName").toString().toStdString()] =
            a.toObject().value("RoleId").toString().toStdString();
        EXPECT_TRUE(a.toObject().value("Password").isNull()) << "a password is never read back";
    }
    EXPECT_EQ(roleOf,
              (std::map<std::string, std::string>{{"admin", "Administrator"}, {"operator", "Operator"}}));

    // A copy of the role before the attempts to change it; the last read of this block must give
    // exactly the same object.
    QJsonObject before = once(rq("GET", "/redfish/v1/AccountService/Roles/ReadOnly", admin)).json();
    EXPECT_TRUE(before.value("IsPredefined").toBool());
    Reply patch = once(rq("PATCH", "/redfish/v1/AccountService/Roles/ReadOnly", admin,
                          R"({"AssignedPrivileges":["Login"]})"));
    EXPECT_EQ(patch.status, 405);
    EXPECT_EQ(patch.header("Allow"), "GET, HEAD");
    EXPECT_EQ(once(rq("DELETE", "/redfish/v1/AccountService/Roles/Operator", admin)).status, 405);
    EXPECT_EQ(once(rq("GET", "/redfish/v1/AccountService/Roles/ReadOnly", admin)).json(), before);

    // An account of each role can do what its role's privileges allow, and no more.
    struct
    {
        // The status expected for three writes that need different privileges. An Operator may
        // change the system but neither the session service nor the accounts; ReadOnly may do none
        // of the three, though it can still read.
        const char* role;
        int patchSystem, patchSessionService, makeAccount;
    } table[] = {
        {"ReadOnly", 403, 403, 403},
        {"Operator", 200, 403, 403},
        {"Administrator", 200, 200, 201},
    };
    for (const auto& row : table)
    {
        std::string user = std::string("u-") + row.role;
        // The administrator makes one account for each role. The name contains the role, for
        // example "u-Operator", so the rows do not collide.
        std::string location = account(user, "Pass-word-1", row.role, admin);
        ASSERT_FALSE(location.empty()) << row.role;
        Reply made = once(rq("GET", location, admin));
        EXPECT_EQ(made.json().value("RoleId").toString().toStdString(), row.role);
        EXPECT_TRUE(made.json().value("Password").isNull());
        // An account made by a client can be changed and deleted, while the seeded account 1 in
        // the first test allows only GET and HEAD.
        EXPECT_EQ(made.header("Allow"), "GET, HEAD, PATCH, DELETE");
        // From here on the row acts with the new account's own token, so each status below shows
        // what that role may do.
        std::string token = login(user, "Pass-word-1");
        ASSERT_FALSE(token.empty()) << row.role;
        EXPECT_EQ(once(rq("GET", "/redfish/v1/Systems/1", token)).status, 200) << row.role;
        EXPECT_EQ(once(rq("PATCH", "/redfish/v1/Systems/1", token, R"({"AssetTag":"r"})")).status,
                  row.patchSystem)
            << row.role;
        EXPECT_EQ(once(rq("PATCH", "/redfish/v1/SessionService", token, R"({"SessionTimeout":1800})")).status,
                  row.patchSessionService)
            << row.role;
        // The new name is different in each row, so a refusal can come only from the role and not
        // from a duplicate. The body leaves out RoleId, which is optional: the Administrator row
        // still gets 201.
        Reply other = once(rq("POST", "/redfish/v1/AccountService/Accounts", token,
                              R"({"UserName":"x-)" + user + R"(","Password":"Pass-word-2"})"));
        EXPECT_EQ(other.status, row.makeAccount) << row.role;
    }

    // An account's life: a new password, then gone.
    std::string location = account("life", "First-pass-1", "ReadOnly", admin);
    // The password is applied although the unknown member beside it is refused. The reply is
    // therefore a 200 with one remark, and it must not show the password.
    Reply changed = once(rq("PATCH", location, admin, R"({"Password":"Second-pass-2","BogusProp":"foo"})"));
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(messageIds(changed), std::vector<std::string>{"Base.1.8.PropertyUnknown"});
    EXPECT_TRUE(changed.json().value("Password").isNull());
    // Both halves matter: the old password has to stop working and the new one has to work.
    EXPECT_TRUE(login("life", "First-pass-1").empty());
    EXPECT_FALSE(login("life", "Second-pass-2").empty());
    // A role that does not exist, a role written as a path, and values of the wrong type. Each
    // stands alone in its request, so nothing else could be applied and the answer is 400.
    for (const char* bad : {R"({"RoleId":"Nobody"})", R"({"RoleId":"../Roles/Administrator"})",
                            R"({"Enabled":"no"})", R"({"Locked":1})", R"({"Password":7})"})
        EXPECT_EQ(once(rq("PATCH", location, admin, bad)).status, 400) << bad;
    EXPECT_FALSE(login("life", "Second-pass-2").empty()) << "the refused changes left the account as it was";
    // The name belongs to another account, which is a conflict (409) and not a bad value (400).
    EXPECT_EQ(once(rq("PATCH", location, admin, R"({"UserName":"admin"})")).status, 409);
    // Disabling keeps the account: the login fails afterwards, but the path still exists and can
    // be deleted.
    EXPECT_EQ(once(rq("PATCH", location, admin, R"({"Enabled":false})")).status, 200);
    EXPECT_TRUE(login("life", "Second-pass-2").empty()) << "a disabled account cannot log in";
    EXPECT_EQ(once(rq("DELETE", location, admin)).status, 200);
    EXPECT_EQ(once(rq("GET", location, admin)).status, 404);

    struct
    {
        // Creating an account is all or nothing. An unknown member refuses the whole POST with
        // 400, whereas the PATCH above applied the rest and only remarked on it.
        const char* body;
        int status;
        const char* messageId;
    } refused[] = {
        {R"({"UserName":"admin","Password":"Pass-word-3"})", 409, "Base.1.8.ResourceAlreadyExists"},
        {R"({"UserName":"n1","Password":"Pass-word-3","RoleId":"Nobody"})", 400,
         "Base.1.8.PropertyValueNotInList"},
        {R"({"UserName":"n2","Password":"Pass-word-3","BogusProp":1})", 400, "Base.1.8.PropertyUnknown"},
        {R"({"UserName":"n3"})", 400, "Base.1.8.PropertyMissing"},
    };
    for (const auto& row : refused)
    {
        Reply r = once(rq("POST", "/redfish/v1/AccountService/Accounts", admin, row.body));
        EXPECT_EQ(r.status, row.status) << row.body;
        EXPECT_EQ(r.messageId(), row.messageId) << row.body;
        // A Location would claim that an account had been made.
        EXPECT_TRUE(r.header("Location").empty()) << row.body;
    }
    // The password went out in a PATCH and in several logins, so the whole journal is searched as
    // text, whichever entry it might be in.
    QByteArray text = QJsonDocument(journal()).toJson();
    EXPECT_FALSE(text.contains("Second-pass-2")) << "account passwords stay out of the journal";
}

TEST_F(NimoSimConformance, SensitiveRepliesAreNotStoredAndResourcesNameTheirSchema)
{
    if (!startHttps())
        return;
    // Sent directly instead of through login(), because the headers of the reply are what is
    // checked. This reply carries the session token and so must not be stored by a cache.
    Reply made = once(rq("POST", "/redfish/v1/SessionService/Sessions", "",
                         R"({"UserName":"admin","Password":"nimo-admin-pass"})"));
    ASSERT_EQ(made.status, 201);
    EXPECT_EQ(made.header("Cache-Control"), "no-store");
    std::string token = made.header("X-Auth-Token");
    const std::string published = "http://redfish.dmtf.org/schemas/v1/";
    struct
    {
        // The rows fall into three groups. Standard types link to the published schema, with a
        // version for single resources and without one for collections. Types of the seed's own
        // link to the local schema file. A missing resource and the bare "/redfish" have no link.
        // Sessions and accounts are "no-store", the others "no-cache".
        std::string method, path, cacheControl, link;
    } table[] = {
        {"GET", "/redfish/v1", "no-cache", "<" + published + "ServiceRoot.v1_5_0.json>; rel=describedby"},
        {"HEAD", "/redfish/v1", "no-cache", "<" + published + "ServiceRoot.v1_5_0.json>; rel=describedby"},
        {"GET", "/redfish/v1/Systems/1", "no-cache",
         "<" + published + "ComputerSystem.v1_4_0.json>; rel=describedby"},
        {"GET", "/redfish/v1/Systems", "no-cache",
         "<" + published + "ComputerSystemCollection.json>; rel=describedby"},
        {"GET", "/redfish/v1/SessionService/Sessions", "no-store",
         "<" + published + "SessionCollection.json>; rel=describedby"},
        {"GET", made.header("Location"), "no-store",
         "<" + published + "Session.v1_3_0.json>; rel=describedby"},
        {"GET", "/redfish/v1/AccountService/Accounts/1", "no-store",
         "<" + published + "ManagerAccount.v1_3_0.json>; rel=describedby"},
        {"HEAD", "/redfish/v1/AccountService/Accounts/1", "no-store",
         "<" + published + "ManagerAccount.v1_3_0.json>; rel=describedby"},
        {"GET", "/redfish/v1/Managers/1/DateTime", "no-cache",
         "</redfish/v1/Schemas/Nimo_v1.xml>; rel=describedby"},
        {"GET", "/redfish/v1/NoSuchThing", "no-cache", ""},
        {"GET", "/redfish", "no-cache", ""},
    };
    for (const auto& row : table)
    {
        Reply r = once(rq(row.method, row.path, token));
        EXPECT_EQ(r.header("Cache-Control"), row.cacheControl) << row.method << " " << row.path;
        EXPECT_EQ(r.header("Link"), row.link) << row.method << " " << row.path;
    }
    EXPECT_EQ(once(rq("GET", "/redfish/v1/AccountService/Accounts/1", "")).header("Cache-Control"),
              "no-store")
        << "also when refused";
}

// The CSDL names of a schema file: namespace -> entity and complex types -> their members.
std::map<std::string, std::map<std::string, std::set<std::string>>> csdlMembers(const std::string& xml)
{
    std::map<std::string, std::map<std::string, std::set<std::string>>> out;
    QXmlStreamReader r(QString::fromStdString(xml));
    // The schema and the type the reader is in at the moment. Properties come after the start of
    // their type, so each is filed under the last values seen. A type is entered in the map as
    // soon as it starts, so one without properties can be found as well.
    std::string ns, type;
    while (!r.atEnd())
    {
        r.readNext();
        if (!r.isStartElement())
            continue;
        // This is the name without its namespace prefix, so the prefixes a file chooses play no
        // part.
        std::string name = r.name().toString().toStdString();
        std::string attr = r.attributes().value("Name").toString().toStdString();
        if (name == "Schema")
            ns = r.attributes().value("Namespace").toString().toStdString();
        else if (name == "EntityType" || name == "ComplexType")
            out[ns][type = attr];
        else if (name == "Property" || name == "NavigationProperty")
            out[ns][type].insert(attr);
    }
    // Malformed XML also ends the loop above, so without this check a file that breaks off would
    // pass as a short one.
    EXPECT_FALSE(r.hasError()) << r.errorString().toStdString();
    return out;
}

TEST_F(NimoSimConformance, DefaultSeedServesTheODataDocumentsBuiltFromItsSchemas)
{
    if (!startHttps())
        return;
    // Both are open to every client.
    Reply doc = once(rq("GET", "/redfish/v1/odata"));
    ASSERT_EQ(doc.status, 200);
    EXPECT_EQ(doc.header("Content-Type").rfind("application/json", 0), 0u);
    QJsonObject service = doc.json();
    // The service document has to point to the metadata document that is read next.
    EXPECT_EQ(service.value("@odata.context").toString(), "/redfish/v1/$metadata");
    std::map<std::string, std::string> urls;
    for (const auto& v : service.value("value").toArray())
    {
        EXPECT_EQ(v.toObject().value("kind").toString(), "Singleton");
        // Collected by name, so the order in which the service lists its entries does not matter,
        // while a missing or extra entry still fails the comparison.
        urls[v.toObject().value("name").toString().toStdString()] =
            v.toObject().value("url").toString().toStdString();
    }
    EXPECT_EQ(urls, (std::map<std::string, std::string>{{"Service", "/redfish/v1/"},
                                                        {"AccountService", "/redfish/v1/AccountService"},
                                                        {"Managers", "/redfish/v1/Managers"},
                                                        {"SessionService", "/redfish/v1/SessionService"},
                                                        {"Systems", "/redfish/v1/Systems"},
                                                        {"Tasks", "/redfish/v1/TaskService"},
                                                        {"UpdateService", "/redfish/v1/UpdateService"}}));

    Reply metadata = once(rq("GET", "/redfish/v1/$metadata"));
    ASSERT_EQ(metadata.status, 200);
    EXPECT_EQ(metadata.header("Content-Type"), "application/xml; charset=utf-8");
    // Reference URI -> included namespaces, and the entity container.
    std::map<std::string, std::string> includedFrom;
    std::string container, extends;
    QXmlStreamReader x(QString::fromStdString(metadata.body));
    // An Include stands inside its Reference, so the Uri seen last is the file that the namespace
    // comes from.
    std::string uri;
    while (!x.atEnd())
    {
        x.readNext();
        if (!x.isStartElement())
            continue;
        if (x.name() == QLatin1String("Reference"))
            uri = x.attributes().value("Uri").toString().toStdString();
        else if (x.name() == QLatin1String("Include"))
            includedFrom[x.attributes().value("Namespace").toString().toStdString()] = uri;
        else if (x.name() == QLatin1String("EntityContainer"))
        {
            container = x.attributes().value("Name").toString().toStdString();
            extends = x.attributes().value("Extends").toString().toStdString();
        }
    }
    ASSERT_FALSE(x.hasError()) << x.errorString().toStdString();
    EXPECT_EQ(container, "Service");
    EXPECT_EQ(extends, "ServiceRoot.v1_5_0.ServiceContainer");
    EXPECT_EQ(includedFrom["RedfishExtensions.v1_0_0"],
              "http://redfish.dmtf.org/schemas/v1/RedfishExtensions_v1.xml");

    std::string token = login();
    Reply nimoFile = once(rq("GET", "/redfish/v1/Schemas/Nimo_v1.xml", token));
    ASSERT_EQ(nimoFile.status, 200);
    EXPECT_EQ(nimoFile.header("Content-Type"), "application/xml; charset=utf-8");
    // The members the seed's own schema file declares, to be compared with what its resources
    // really contain.
    auto local = csdlMembers(nimoFile.body);

    // Every resource of the seed: its schema is referenced, from the seed's own file where that
    // declares it (with every member the resource has), else from the published schemas.
    QJsonObject tree = sim.dump().value("Tree").toObject();
    // Counts the resources that went through to the end of the loop, so that a tree with few or no
    // typed entries cannot pass unnoticed.
    int checked = 0;
    for (auto it = tree.begin(); it != tree.end(); ++it)
    {
        QString type = it.value().toObject().value("@odata.type").toString();
        if (type.isEmpty())
            continue;
        // "#ComputerSystem.v1_4_0.ComputerSystem" loses its "#" and splits into three parts, which
        // gives the schema "ComputerSystem" and the versioned "ComputerSystem.v1_4_0". A
        // collection has only two parts, and there both names are the same.
        QStringList parts = type.mid(1).split('.');
        std::string schema = parts[0].toStdString();
        std::string versioned = parts.size() == 3 ? schema + "." + parts[1].toStdString() : schema;
        // Checked with count before the lookups below, because operator[] on a map would quietly
        // add an empty entry for a missing namespace.
        ASSERT_TRUE(includedFrom.count(schema)) << schema << " of " << it.key().toStdString();
        ASSERT_TRUE(includedFrom.count(versioned)) << versioned << " of " << it.key().toStdString();
        EXPECT_EQ(includedFrom[schema], includedFrom[versioned]);
        if (schema.rfind("Nimo", 0) == 0 || schema == "ProviderCollection")
        {
            EXPECT_EQ(includedFrom[schema], "/redfish/v1/Schemas/Nimo_v1.xml") << schema;
            ASSERT_TRUE(local.count(versioned)) << versioned;
            // A type without a version has its namespace checked but not its members; it is also
            // left out of the count.
            if (parts.size() != 3)
                continue;
            // If the file lacks the type, this lookup yields an empty set, and each member checked
            // below is then reported as missing.
            const std::set<std::string>& members = local[versioned][parts[2].toStdString()];
            // Annotations and the members common to resources (Id, Name, Description, Oem) are
            // left out of the comparison; any other member has to be declared by the resource's
            // type.
            for (const QString& m : it.value().toObject().keys())
                if (!m.startsWith("@odata.") && m != "Id" && m != "Name" && m != "Description" && m != "Oem")
                {
                    EXPECT_TRUE(members.count(m.toStdString())) << versioned << " lacks " << m.toStdString();
                }
        }
        else
        {
            EXPECT_EQ(includedFrom[schema], "http://redfish.dmtf.org/schemas/v1/" + schema + "_v1.xml")
                << schema;
        }
        ++checked;
    }
    EXPECT_GT(checked, 20);
    // The manager's security settings hang under its "Oem": no Manager version has a member for them.
    QJsonObject manager = tree.value("/redfish/v1/Managers/1").toObject();
    // The link is absent from the top level and is followed through Oem instead, where it must
    // lead to a resource that answers.
    EXPECT_FALSE(manager.contains("SecurityService"));
    std::string security = manager.value("Oem")
                               .toObject()
                               .value("Nimo")
                               .toObject()
                               .value("SecurityService")
                               .toObject()
                               .value("@odata.id")
                               .toString()
                               .toStdString();
    EXPECT_EQ(once(rq("GET", security, token)).status, 200);
    EXPECT_TRUE(tree.value("/redfish/v1").toObject().contains("AccountService"));
}

TEST_F(NimoSimConformance, ImageUriSchemesAreCaseInsensitive)
{
    if (!startHttps())
        return;
    std::string token = login();
    // A local image server, so the test can count how often the simulator really fetches an image.
    CImageServer images;
    nimotest::writeFile(dir + "/boot.iso", "an image");
    images.serveFile("/boot.iso", dir + "/boot.iso");
    // The loop table cuts off the scheme, 4 characters for http and 5 for https, and puts another
    // spelling in front. Host, port and path stay those of the running server.
    const std::string http = images.httpUrl("/boot.iso"), https = images.httpsUrl("/boot.iso");
    const std::string dvd = "/redfish/v1/Managers/1/VirtualMedia/2";
    struct
    {
        std::string image;
        int status;
    } table[] = {
        {"HTTP" + http.substr(4), 200},    {"Https" + https.substr(5), 200}, {"hTtP" + http.substr(4), 200},
        {"FTP://127.0.0.1/boot.iso", 400}, {"file:///etc/passwd", 400},      {"HTTPS:/missing-slashes", 400},
    };
    // The number of requests the image server should have seen so far. It goes up by one for each
    // accepted image and stays as it is for a refused one, which shows that a bad URI leads to no
    // fetch.
    size_t fetched = 0;
    for (const auto& row : table)
    {
        Reply in = once(rq("PATCH", dvd, token, R"({"Image":")" + row.image + R"("})"));
        EXPECT_EQ(in.status, row.status) << row.image << " " << in.body;
        if (row.status == 200)
        {
            EXPECT_TRUE(in.json().value("Inserted").toBool()) << row.image;
            EXPECT_EQ(in.json().value("Image").toString().toStdString(), row.image) << "kept as written";
            EXPECT_EQ(images.requests().size(), ++fetched) << row.image;
            // Takes the image out again, so the next row starts from an empty drive.
            EXPECT_EQ(once(rq("PATCH", dvd, token, R"({"Image":null})")).status, 200);
        }
        else
        {
            EXPECT_EQ(in.messageId(), "Base.1.8.GeneralError") << row.image;
            // The message names the scheme as the reason. "HTTPS:/missing-slashes" gets it too: a
            // known scheme name without "//" after it is not enough.
            EXPECT_NE(in.body.find("Unsupported URI scheme"), std::string::npos) << row.image;
            EXPECT_EQ(images.requests().size(), fetched) << row.image;
        }
    }
}

TEST_F(NimoSimConformance, MockupRegistryFileIsServedAsAPlainFile)
{
    dir = tempDir("mock");
    ASSERT_FALSE(dir.empty());
    // A mockup has the same layout as a seed: a directory for each resource, with its content in
    // index.json, below redfish/v1.
    const std::string root = dir + "/mockup/redfish/v1";
    ASSERT_EQ(std::system(("mkdir -p '" + root + "/Registries/Base.1.5.0'").c_str()), 0);
    writeFile(root + "/index.json",
              R"({"@odata.type":"#ServiceRoot.v1_5_0.ServiceRoot","@odata.id":"/redfish/v1",
        "Id":"RootService","Name":"Root","Registries":{"@odata.id":"/redfish/v1/Registries"}})");
    writeFile(root + "/Registries/index.json",
              R"({"@odata.type":"#MessageRegistryFileCollection.MessageRegistryFileCollection",
        "@odata.id":"/redfish/v1/Registries","Name":"Registries","Members@odata.count":1,
        "Members":[{"@odata.id":"/redfish/v1/Registries/Base.1.5.0"}]})");
    // This resource describes the registry and names its file by Uri. The directory "Base.1.5.0"
    // and the file "Base.1.5.0.json" stand side by side and must be served as two different
    // things.
    writeFile(root + "/Registries/Base.1.5.0/index.json",
              R"({"@odata.type":"#MessageRegistryFile.v1_1_0.MessageRegistryFile","Id":"Base.1.5.0",
        "@odata.id":"/redfish/v1/Registries/Base.1.5.0","Name":"Base Message Registry File","Registry":"Base.1.5",
        "Location":[{"Language":"en","Uri":"/redfish/v1/Registries/Base.1.5.0.json"}]})");
    // Kept in a variable because the reply is compared with it later. It has no "@odata.id",
    // unlike the resources around it, so an added one would show.
    const std::string registry = R"({"@Redfish.Copyright":"Copyright notice","@odata.type":
        "#MessageRegistry.v1_0_0.MessageRegistry","Id":"Base.1.5.0","Name":"Base Message Registry",
        "Language":"en","RegistryPrefix":"Base","RegistryVersion":"1.5.0","OwningEntity":"DMTF",
        "Messages":{"Success":{"Description":"Success","Message":"Successfully Completed Request",
        "Severity":"OK","NumberOfArgs":0,"Resolution":"None"}}})";
    writeFile(root + "/Registries/Base.1.5.0.json", registry);
    // What a mockup records beside a resource is not a resource.
    writeFile(root + "/Registries/headers.json", R"({"GET":{"Allow":"GET"}})");
    if (!startHttps(dir + "/mockup"))
        return;
    std::string token = login();
    Reply file = once(rq("GET", "/redfish/v1/Registries/Base.1.5.0.json", token));
    ASSERT_EQ(file.status, 200) << file.body;
    EXPECT_EQ(file.header("Content-Type").rfind("application/json", 0), 0u);
    EXPECT_EQ(file.header("Allow"), "GET, HEAD");
    QJsonObject expected = QJsonDocument::fromJson(QByteArray::fromStdString(registry)).object();
    expected.remove("@Redfish.Copyright");
    EXPECT_EQ(file.json(), expected) << "served as written, no @odata.id added";
    Reply head = once(rq("HEAD", "/redfish/v1/Registries/Base.1.5.0.json", token));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(file.body.size()));
    // The file can only be read: a PATCH is refused by its method, in line with the Allow header
    // above.
    EXPECT_EQ(once(rq("PATCH", "/redfish/v1/Registries/Base.1.5.0.json", token, R"({"Name":"x"})")).status,
              405);
    // headers.json lies beside the registry file and is JSON as well, yet it must not be found.
    EXPECT_EQ(once(rq("GET", "/redfish/v1/Registries/headers.json", token)).status, 404);
    // The file the registry's entry names is the one served.
    QJsonObject entry = once(rq("GET", "/redfish/v1/Registries/Base.1.5.0", token)).json();
    // Takes the path from the entry instead of repeating it, so the test goes the way a client
    // does from the registry's description to its text.
    std::string location =
        entry.value("Location").toArray()[0].toObject().value("Uri").toString().toStdString();
    EXPECT_EQ(once(rq("GET", location, token)).status, 200);
    // The plain file must not turn up as a further member of the collection.
    EXPECT_EQ(once(rq("GET", "/redfish/v1/Registries", token)).json().value("Members@odata.count").toInt(),
              1);
}

} // namespace
