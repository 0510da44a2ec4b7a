#include "halo/cameraFactory.h"

#include <mutex>

#include "halo/realCamera.h"
#include "halo/virtualCamera.h"
#include "utils/errors.h"

namespace tavex {

namespace {

struct RemoteSlot {
    std::mutex mutex;
    CameraFactory::RemoteCameraMaker maker;
};

RemoteSlot& remote_slot() {
    static RemoteSlot slot;
    return slot;
}

}  // namespace

CameraFactory::RemoteCameraMaker CameraFactory::set_remote_camera_maker(RemoteCameraMaker maker) {
    RemoteSlot& slot = remote_slot();
    std::lock_guard lock(slot.mutex);
    return std::exchange(slot.maker, std::move(maker));
}

std::shared_ptr<Camera> CameraFactory::create(const CameraRequest& request) {
    if (!request.connection_type) return nullptr;
    switch (*request.connection_type) {
        case ConnectionType::Local:
            if (!request.camera_id) throw ValueError("a local camera needs its camera_id");
            return std::make_shared<HaloCamera>(*request.camera_id, request.options);
        case ConnectionType::Virtual:
            if (!request.video_path) throw ValueError("a virtual camera needs its video_path");
            return std::make_shared<VirtualCamera>(*request.video_path, request.options);
        case ConnectionType::Remote: {
            RemoteCameraMaker maker;
            {
                RemoteSlot& slot = remote_slot();
                std::lock_guard lock(slot.mutex);
                maker = slot.maker;
            }
            if (!maker) throw RuntimeError("the remote camera is not available");
            return maker(request.serial_number, request.ip_address, request.options);
        }
        default:
            return nullptr;
    }
}

}  // namespace tavex
