// CRedfishService: actions (virtual media, SimpleUpdate, reset) and virtual media PATCHes.
#include "redfish.h"
#include "redfish_p.h"
#include "crypto.h"
#include "virtualmedia.h"

#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <cctype>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace nimo
{

// Carries out POSTed actions and PATCHes on virtual media devices. action finds the target
// resource from the path, checks parameters against the values the resource lists, and then picks
// a branch by the action's name. Inserting and ejecting share insertMedia and ejectMedia with
// virtualMediaPatch; these two talk to the media object and write the journal, while their callers
// update the device body. A body is changed only once insertMedia has succeeded, so a failed
// insert leaves the device as it was.
HttpResponse CRedfishService::action(const HttpRequest& req, const Json::Value& body)
{
    std::string n = normalize(req.path);
    size_t a = n.find("/actions/");
    Resource* target = find(n.substr(0, a));
    std::string name = req.path.substr(req.path.find_last_of('/') + 1);
    // A trailing slash leaves the name empty, so the slashes are stripped and the name is cut
    // again: ".../Manager.Reset/" first gives "" and then "Manager.Reset".
    if (name.empty())
    {
        std::string p = req.path;
        while (!p.empty() && p.back() == '/')
            p.pop_back();
        name = p.substr(p.find_last_of('/') + 1);
    }
    if (!target)
        return errorResponse(404, "Base.1.8.ResourceMissingAtURI", "The resource was not found.", {req.path});
    std::string lname = lower(name);
    // A parameter whose allowable values the action lists takes only those.
    const Json::Value& actions = cget(target->body, "Actions");
    for (const auto& key : actions.getMemberNames())
    {
        // Keys under Actions carry a leading '#', and the comparison ignores case because clients
        // may spell the name differently.
        if (lower(key) != "#" + lname)
            continue;
        const Json::Value& info = actions[key];
        for (const auto& member : info.getMemberNames())
        {
            const std::string suffix = "@Redfish.AllowableValues";
            if (member.size() <= suffix.size() ||
                member.compare(member.size() - suffix.size(), suffix.size(), suffix))
                continue;
            std::string param = member.substr(0, member.size() - suffix.size());
            // A parameter left out passes here; one that is required has to be checked in its own
            // branch, as Image is below.
            if (!body.isMember(param))
                continue;
            bool allowed = false;
            for (const auto& v : info[member])
                allowed = allowed || v == body[param];
            if (!allowed)
                return errorResponse(
                    400, "Base.1.8.ActionParameterValueNotInList",
                    "The parameter value is not one of the allowable values.",
                    {body[param].isString() ? body[param].asString() : compact(body[param]), param, name});
        }
    }
    // Matches part of the name, so the action is recognized whatever prefix stands before it.
    if (lname.find("insertmedia") != std::string::npos)
    {
        if (!body["Image"].isString() || body["Image"].asString().empty())
            return errorResponse(400, "Base.1.8.ActionParameterMissing", "The Image parameter is missing.",
                                 {name, "Image"});
        // Unlike the PATCH route, this one refuses to replace an image; it has to be ejected
        // first.
        if (target->body.get("Inserted", false).asBool())
            return errorResponse(409, "Base.1.8.ResourceInUse", "The virtual media is already inserted.");
        if (mediaBusy && mediaBusy())
            return errorResponse(400, "Base.1.8.GeneralError", kMediaBusyText);
        HttpResponse failed;
        if (!insertMedia(*target, body["Image"].asString(), failed))
            return failed;
        ++target->writes;
        mergePatch(target->body, body);
        // Set after the merge, so that members of the request can't override the state the insert
        // has produced.
        target->body["Inserted"] = true;
        target->body["ConnectedVia"] = "URI";
    }
    else if (lname.find("ejectmedia") != std::string::npos)
    {
        // Ejecting an empty device is no error and gives the same reply.
        ejectMedia(*target);
        ++target->writes;
        target->body["Inserted"] = false;
        // Assigned directly because mergePatch would remove a null member, and Image should stay
        // visible as null.
        target->body["Image"] = Json::Value();
        target->body["ConnectedVia"] = "NotConnected";
    }
    else if (lname.find("simpleupdate") != std::string::npos && find("/redfish/v1/TaskService/Tasks"))
    {
        // An update runs as a task: 202 with the task's location, the task already done.
        std::string base = find("/redfish/v1/TaskService/Tasks")->path, id;
        // Takes the lowest task number not in use.
        for (unsigned i = 1; id.empty(); ++i)
            if (!find(base + "/" + std::to_string(i)))
                id = std::to_string(i);
        Json::Value task;
        task["@odata.type"] = kTaskType;
        task["Id"] = id;
        task["Name"] = "Simple update";
        task["TaskState"] = "Completed";
        task["TaskStatus"] = "OK";
        task["PercentComplete"] = 100;
        task["Messages"] = Json::Value(Json::arrayValue);
        task["Payload"]["TargetUri"] = req.path;
        task["Payload"]["HttpOperation"] = "POST";
        task["Payload"]["JsonBody"] = compact(body);
        std::string path = base + "/" + id;
        put(path, task);
        linkIntoParent(path);
        // The resource exists only after put, so the flag is set through a fresh find.
        find(path)->created = true;
        HttpResponse resp = resourceResponse(*find(path), 202);
        resp.headers.emplace_back("Location", path);
        return resp;
    }
    // Reached after an insert or eject, and also by names no branch handles, such as a reset:
    // these get a success reply and nothing changes here. SimpleUpdate ends up here too if there
    // is no task collection.
    return successMessage(200);
}

// "Image" inserts (other members, such as the DVD's "Oem", merge as given) and null ejects.
HttpResponse CRedfishService::virtualMediaPatch(Resource& device, const Json::Value& body)
{
    // Image is taken out because it is set by hand below; merged as null, it would vanish from the
    // body.
    Json::Value rest = body;
    rest.removeMember("Image");
    if (body.isMember("Image"))
    {
        const Json::Value& image = body["Image"];
        if (image.isString() && !image.asString().empty())
        {
            // There is no test of Inserted here, so a PATCH may name a new image while one is in
            // place.
            if (mediaBusy && mediaBusy())
                return errorResponse(400, "Base.1.8.GeneralError", kMediaBusyText);
            HttpResponse failed;
            if (!insertMedia(device, image.asString(), failed))
                return failed;
            // The merge comes before the state members, so a request that sends Inserted itself
            // doesn't decide its value.
            mergePatch(device.body, rest);
            device.body["Image"] = image;
            device.body["Inserted"] = true;
            device.body["ConnectedVia"] = "URI";
        }
        else if (image.isNull())
        {
            ejectMedia(device);
            mergePatch(device.body, rest);
            device.body["Image"] = Json::Value();
            device.body["Inserted"] = false;
            device.body["ConnectedVia"] = "NotConnected";
        }
        else
        {
            // An empty string ends up here as well, along with numbers, objects and other types;
            // only null ejects.
            return errorResponse(
                400, "Base.1.8.PropertyValueTypeError",
                "The value for the property Image is of a different type than it can accept.",
                {compact(image), "Image"});
        }
    }
    else
    {
        mergePatch(device.body, rest);
    }
    // Counts only accepted changes, since each refusal above returns earlier.
    ++device.writes;
    return resourceResponse(device, 200);
}

// Returns false with failure filled in, and leaves device.body to the caller. With no media object
// set, it reports success without fetching anything, so the device only appears to hold the image.
bool CRedfishService::insertMedia(const Resource& device, const std::string& image, HttpResponse& failure)
{
    if (mediaFails && mediaFails())
    {
        failure = errorResponse(500, "Base.1.8.InternalError",
                                "The request failed due to an internal service error.  The service is "
                                "still operational.");
        return false;
    }
    if (!media)
        return true;
    Json::Value record;
    std::string error;
    bool ok = media->insert(normalize(device.path), cget(device.body, "MediaTypes"), image, error, record);
    // Written before the result is looked at, so failed attempts are in the journal too.
    if (m_journal)
        (*m_journal)["VirtualMedia"] = record;
    if (!ok)
        // The URI may hold credentials: the reply names only what went wrong.
        failure = errorResponse(400, "Base.1.8.GeneralError",
                                "The virtual media image could not be fetched: " + error);
    return ok;
}

// Reports no failure, so callers go on to mark the device empty in any case. Without a media
// object there is no journal entry either.
void CRedfishService::ejectMedia(const Resource& device)
{
    if (!media)
        return;
    Json::Value record;
    media->eject(normalize(device.path), record);
    if (m_journal)
        (*m_journal)["VirtualMedia"] = record;
}

} // namespace nimo
