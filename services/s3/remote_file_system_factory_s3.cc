#include "services/s3/remote_file_system_factory_s3.h"

#include "services/s3/remote_file_system_s3.h"

namespace s3 {

RemoteFileSystemFactoryS3::RemoteFileSystemFactoryS3(const std::string& root_path)
    : RemoteFileSystemFactory(root_path),
      shared_data_(std::make_shared<RemoteFileSystemS3SharedData>()) {}

RemoteFileSystemFactoryS3::~RemoteFileSystemFactoryS3() = default;

RemoteFileSystem* RemoteFileSystemFactoryS3::CreateFor(CloudServiceId service) {
  return new RemoteFileSystemS3(service, shared_data_, GetRemoteRootPath());
}

RemoteFileSystemFactory* NewRemoteFileSystemFactoryS3Skiff(const std::string& root_path) {
  return new RemoteFileSystemFactoryS3Skiff(root_path);
}

}  // namespace s3
