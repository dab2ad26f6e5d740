#pragma once

// RESP replies read from bytes as they arrive (hiredis' reader, building our own reply objects).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "infra/error.hpp"

struct redisReader;

namespace tidemark::redis {

struct Reply {
  int type = 0;  // a REDIS_REPLY_* kind; nil until read
  std::string str;
  long long integer = 0;
  std::vector<Reply> elements;
};

class ReplyReader {
 public:
  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  Result<void> feed(const char* data, std::size_t size);
  // The next complete reply, nothing while more bytes are needed, or the protocol error (after
  // which the reader is unusable).
  Result<std::optional<Reply>> next();

 private:
  redisReader* reader_;
};

}  // namespace tidemark::redis
