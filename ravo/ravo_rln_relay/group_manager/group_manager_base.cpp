#include "ravo/ravo_rln_relay/group_manager/group_manager_base.h"

#include <utility>

namespace ravo {

namespace {

std::string notImplemented(const char* operation) {
  return std::string(operation) + " proc for GroupManager is not implemented yet";
}

// The placeholders' futures are finished when the call returns.
template <class T>
Future<T> failedWith(const char* operation) {
  auto f = Future<T>::init(operation);
  f.fail(CatchableError(notImplemented(operation)));
  return f;
}

Future<Result<void, std::string>> erredWith(const char* operation) {
  return Future<Result<void, std::string>>::completedWith(
      Result<void, std::string>(err(notImplemented(operation))));
}

}  // namespace

Future<Result<void, std::string>> GroupManager::init() {
  return erredWith("init");
}

Future<Result<void, std::string>> GroupManager::startGroupSync() {
  return erredWith("startGroupSync");
}

Future<void> GroupManager::register_(RateCommitment) {
  return failedWith<void>("register");
}

Future<void> GroupManager::register_(IdentityCredential, uint64_t) {
  return failedWith<void>("register");
}

Future<void> GroupManager::registerBatch(std::vector<RateCommitment>) {
  return failedWith<void>("registerBatch");
}

void GroupManager::onRegister(OnRegisterCallback cb) {
  registerCb = std::move(cb);
}

Future<void> GroupManager::withdraw(Bytes) {
  return failedWith<void>("withdraw");
}

Future<void> GroupManager::withdrawBatch(std::vector<Bytes>) {
  return failedWith<void>("withdrawBatch");
}

Future<void> GroupManager::atomicBatch(std::vector<RateCommitment>, std::vector<Bytes>) {
  return failedWith<void>("atomicBatch");
}

Future<void> GroupManager::stop() {
  return failedWith<void>("stop");
}

void GroupManager::onWithdraw(OnRegisterCallback cb) {
  withdrawCb = std::move(cb);
}

int64_t GroupManager::indexOfRoot(const MerkleNode& root) const {
  // At most 51 roots: a linear scan beats any index kept beside the window.
  for (size_t i = 0; i < validRoots.size(); ++i) {
    if (validRoots[i] == root) return static_cast<int64_t>(i);
  }
  return -1;
}

bool GroupManager::validateRoot(const MerkleNode& root) const {
  return indexOfRoot(root) >= 0;
}

Result<bool, std::string> GroupManager::verifyProof(ByteView, const RateLimitProof&) {
  return err(std::string("verifyProof is not implemented"));
}

std::optional<OffLoopVerification> GroupManager::verificationOffLoop(ByteView,
                                                                   const RateLimitProof&) {
  return std::nullopt;
}

std::optional<OffLoopProof> GroupManager::proofOffLoop(ByteView, const Epoch&, uint64_t,
                                                       const RlnIdentifier&) {
  return std::nullopt;
}

Result<RateLimitProof, std::string> GroupManager::generateProof(ByteView, const Epoch&, uint64_t,
                                                                const RlnIdentifier&) {
  return err(std::string("generateProof is not implemented"));
}

Future<bool> GroupManager::isReady() {
  return failedWith<bool>("isReady");
}

}  // namespace ravo
