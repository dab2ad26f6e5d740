#include "infra/redis/redis_reply.hpp"

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <memory>
#include <new>

namespace tidemark::redis {

namespace {

// An array header may claim any count; room is made as elements arrive, never on the claim
// alone (hiredis' own objects allocate the claimed count at once).
constexpr std::size_t kMaxReserve = 1024;

// A reply at the top level is allocated; an element lives in its parent's vector. Elements are
// completed in order, so a parent's vector only grows once the element before it is done.
Reply* place(const redisReadTask* task) {
  if (task->parent == nullptr) return new (std::nothrow) Reply;
  auto* parent = static_cast<Reply*>(task->parent->obj);
  return &parent->elements.emplace_back();
}

void* create_string(const redisReadTask* task, char* str, std::size_t len) {
  Reply* r = place(task);
  if (r == nullptr) return nullptr;
  r->type = task->type;
  r->str.assign(str, len);
  return r;
}

void* create_array(const redisReadTask* task, int elements) {
  // hiredis hands the count over as an int; a negative one is a count that did not fit.
  if (elements < 0) return nullptr;
  Reply* r = place(task);
  if (r == nullptr) return nullptr;
  r->type = REDIS_REPLY_ARRAY;
  r->elements.reserve(std::min<std::size_t>(static_cast<std::size_t>(elements), kMaxReserve));
  return r;
}

void* create_integer(const redisReadTask* task, long long value) {
  Reply* r = place(task);
  if (r == nullptr) return nullptr;
  r->type = REDIS_REPLY_INTEGER;
  r->integer = value;
  return r;
}

void* create_nil(const redisReadTask* task) {
  Reply* r = place(task);
  if (r == nullptr) return nullptr;
  r->type = REDIS_REPLY_NIL;
  return r;
}

// hiredis frees only top-level replies.
void free_object(void* reply) { delete static_cast<Reply*>(reply); }

redisReplyObjectFunctions kFunctions{create_string, create_array, create_integer, create_nil,
                                     free_object};

}  // namespace

ReplyReader::ReplyReader() : reader_(redisReaderCreateWithFunctions(&kFunctions)) {
  if (reader_ == nullptr) throw std::bad_alloc();
}

ReplyReader::~ReplyReader() { redisReaderFree(reader_); }

Result<void> ReplyReader::feed(const char* data, std::size_t size) {
  if (redisReaderFeed(reader_, data, size) != REDIS_OK) return fail("Redis protocol error");
  return {};
}

Result<std::optional<Reply>> ReplyReader::next() {
  void* raw = nullptr;
  if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
    return fail(fmt::format("Redis protocol error: {}", reader_->errstr));
  }
  if (raw == nullptr) return std::optional<Reply>();
  std::unique_ptr<Reply> reply(static_cast<Reply*>(raw));
  return std::optional<Reply>(std::move(*reply));
}

}  // namespace tidemark::redis
