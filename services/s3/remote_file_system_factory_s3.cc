/*
 * Builds S3 file systems for one account: every file system a factory creates shares the factory's
 * RemoteFileSystemS3SharedData, and each leaf class's Create picks the service id the file system
 * reports.
 */
#include "services/s3/remote_file_system_factory_s3.h"

#include "services/s3/remote_file_system_s3.h"

namespace s3 {

// The shared data is made once here; copies of the factory copy the pointer, so they share it too.
RemoteFileSystemFactoryS3::RemoteFileSystemFactoryS3(const std::string& root_path)
    : RemoteFileSystemFactory(root_path),
      shared_data_(std::make_shared<RemoteFileSystemS3SharedData>()) {}

RemoteFileSystemFactoryS3::~RemoteFileSystemFactoryS3() = default;

RemoteFileSystem* RemoteFileSystemFactoryS3::CreateFor(CloudServiceId service) {
  return new RemoteFileSystemS3(service, shared_data_, GetRemoteRootPath());
}

std::unique_ptr<RemoteFileSystemS3> RemoteFileSystemFactoryS3::CreateS3() {
  // Create() of every leaf is CreateFor, which makes a RemoteFileSystemS3.
  return std::unique_ptr<RemoteFileSystemS3>(static_cast<RemoteFileSystemS3*>(Create()));
}

// Any service id other than the two named ones gets the generic S3-compatible factory.
std::unique_ptr<RemoteFileSystemFactoryS3> NewRemoteFileSystemFactoryS3(
    CloudServiceId service, const std::string& root_path) {
  switch (service) {
    case CloudServiceId::kS3Amazon:
      return std::make_unique<RemoteFileSystemFactoryS3Amazon>(root_path);
    case CloudServiceId::kS3Skiff:
      return std::make_unique<RemoteFileSystemFactoryS3Skiff>(root_path);
    default:
      return std::make_unique<RemoteFileSystemFactoryS3Base>(root_path);
  }
}

RemoteFileSystemFactory* NewRemoteFileSystemFactoryS3Skiff(const std::string& root_path) {
  return new RemoteFileSystemFactoryS3Skiff(root_path);
}

}  // namespace s3
