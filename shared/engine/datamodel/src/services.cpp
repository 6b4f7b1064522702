/*
 * Finds or creates the four service children of a DataModel, and forwards raycasts and remote
 * messages to the query object or hook that is installed. With none installed, a raycast reports
 * no hit and a message is dropped.
 */
#include "tessaline/datamodel/classes.h"

namespace tessaline {

bool is_service_class(std::string_view name) {
    return name == "Workspace" || name == "Players" || name == "ReplicatedStorage" ||
           name == "ServerStorage";
}

std::shared_ptr<Instance> DataModel::get_service(std::string_view name) {
    if (!is_service_class(name)) return nullptr;
    // Matches on class, not on name, so a renamed service is still found and no second one is
    // made.
    if (auto existing = find_first_child_of_class(name)) return existing;
    std::shared_ptr<Instance> service = create_instance(name);
    // A destroyed DataModel refuses the child; the service is returned detached.
    service->set_parent(this);
    return service;
}

std::optional<RaycastResult> Workspace::raycast(Vec3 origin, Vec3 direction,
                                                const RaycastFilter& filter) const {
    if (!spatial_query_) return std::nullopt;
    return spatial_query_->raycast(origin, direction, filter);
}

void RemoteEvent::fire_server(const RemoteMessage& message) {
    if (server_hook) server_hook(message);
}

void RemoteEvent::fire_client(const std::shared_ptr<Instance>& player,
                              const RemoteMessage& message) {
    if (client_hook && player) client_hook(player, message);
}

void RemoteEvent::fire_all_clients(const RemoteMessage& message) {
    // A null player stands for everyone, so fire_client drops a null player instead of forwarding
    // it.
    if (client_hook) client_hook(nullptr, message);
}

} // namespace tessaline
