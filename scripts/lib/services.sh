# Shared by scripts/test and scripts/demo: starts the peers on free loopback ports, remembers
# their PIDs and stops them on exit. Callers set `root` and source this file.

work=$(mktemp -d /tmp/tidemark-test.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A throw-away CA (ca.crt) and a server certificate for 127.0.0.1 and localhost (server.crt,
# server.key) in folder $1; $2 names the CA, $3 is the server's common name.
make_server_cert() {
  local dir=$1
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$2" \
    -keyout "$dir/ca.key" -out "$dir/ca.crt" >/dev/null 2>&1 || return 1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$3" \
    -keyout "$dir/server.key" -out "$dir/server.csr" >/dev/null 2>&1 || return 1
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$dir/ext.cnf"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 2 -extfile "$dir/ext.cnf" -out "$dir/server.crt" >/dev/null 2>&1
}

start_redis() {
  local port dir=$work/redis
  port=$(free_port)
  mkdir -p "$dir"
  # Many databases, so that each test can have one of its own.
  redis-server --port "$port" --bind 127.0.0.1 --daemonize yes --pidfile "$dir/redis.pid" \
    --dir "$dir" --save '' --appendonly no --logfile "$dir/redis.log" --databases 1024 || return 1
  for _ in $(seq 1 100); do
    redis-cli -p "$port" ping 2>/dev/null | grep -q PONG && break
    sleep 0.05
  done
  pids+=("$(cat "$dir/redis.pid")")
  export TIDEMARK_TEST_REDIS_URL="redis://127.0.0.1:$port"
}

# A second Redis speaking only TLS, with a throw-away CA and a certificate for 127.0.0.1.
start_redis_tls() {
  local port dir=$work/redis-tls
  port=$(free_port)
  mkdir -p "$dir"
  make_server_cert "$dir" "Tidemark test CA" 127.0.0.1 || return 1
  redis-server --port 0 --tls-port "$port" --bind 127.0.0.1 --daemonize yes \
    --pidfile "$dir/redis.pid" --dir "$dir" --save '' --appendonly no --logfile "$dir/redis.log" \
    --tls-cert-file "$dir/server.crt" --tls-key-file "$dir/server.key" \
    --tls-ca-cert-file "$dir/ca.crt" --tls-auth-clients no || return 1
  for _ in $(seq 1 100); do
    redis-cli --tls --cacert "$dir/ca.crt" -p "$port" ping 2>/dev/null | grep -q PONG && break
    sleep 0.05
  done
  pids+=("$(cat "$dir/redis.pid")")
  export TIDEMARK_TEST_REDISS_URL="rediss://127.0.0.1:$port" TIDEMARK_TEST_REDIS_CA="$dir/ca.crt"
}

# RabbitMQ with its state in the scratch folder, bound to loopback, with its own epmd: AMQP, and
# AMQP over TLS with a throw-away CA. Exports the URLs, the CA file and a rabbitmqctl wrapper for
# this node (TIDEMARK_TEST_RABBITMQCTL).
start_rabbitmq() {
  local dir=$work/rabbitmq port tls_port dist_port epmd_port node script_pid
  port=$(free_port) tls_port=$(free_port) dist_port=$(free_port) epmd_port=$(free_port)
  [ -n "$port" ] && [ -n "$tls_port" ] && [ -n "$dist_port" ] && [ -n "$epmd_port" ] || return 1
  node="tidemark_test_$$@localhost"
  mkdir -p "$dir/conf.d" "$dir/home" || return 1
  make_server_cert "$dir" "Tidemark AMQP test CA" localhost || return 1
  printf '%s\n' "listeners.tcp.default = 127.0.0.1:$port" \
    "listeners.ssl.default = 127.0.0.1:$tls_port" \
    "ssl_options.cacertfile = $dir/ca.crt" "ssl_options.certfile = $dir/server.crt" \
    "ssl_options.keyfile = $dir/server.key" "ssl_options.verify = verify_none" \
    "ssl_options.fail_if_no_peer_cert = false" > "$dir/conf.d/10-tidemark-test.conf"
  echo '[].' > "$dir/enabled_plugins"
  local vars=(HOME="$dir/home" RABBITMQ_NODENAME="$node" RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
    RABBITMQ_NODE_PORT="$port" RABBITMQ_DIST_PORT="$dist_port" ERL_EPMD_ADDRESS=127.0.0.1
    ERL_EPMD_PORT="$epmd_port" RABBITMQ_MNESIA_BASE="$dir/mnesia" RABBITMQ_LOG_BASE="$dir/log"
    RABBITMQ_PID_FILE="$dir/rabbit.pid" RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins"
    RABBITMQ_CONFIG_FILES="$dir/conf.d"
    RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
    # Each rabbitmqctl is an Erlang node of its own, by default on one of 11 ports from 35672
    # that every rabbitmqctl on the machine shares: a port the kernel picks is never taken.
    RABBITMQ_CTL_DIST_PORT_MIN=0 RABBITMQ_CTL_DIST_PORT_MAX=0)
  {
    echo '#!/bin/sh'
    for v in "${vars[@]}"; do printf 'export %s=%q\n' "${v%%=*}" "${v#*=}"; done
    echo 'exec /usr/lib/rabbitmq/bin/rabbitmqctl "$@"'
  } > "$dir/rabbitmqctl"
  chmod +x "$dir/rabbitmqctl"
  # A private epmd: stopping it at the end disturbs no other Erlang node.
  env ERL_EPMD_ADDRESS=127.0.0.1 epmd -port "$epmd_port" >/dev/null 2>&1 &
  pids+=("$!")
  env "${vars[@]}" setsid /usr/lib/rabbitmq/bin/rabbitmq-server >"$dir/stdout.log" 2>&1 </dev/null &
  script_pid=$!
  pids+=("$script_pid")
  for _ in $(seq 1 600); do [ -s "$dir/rabbit.pid" ] && break; sleep 0.05; done
  [ -s "$dir/rabbit.pid" ] || return 1
  pids+=("$(cat "$dir/rabbit.pid")")
  "$dir/rabbitmqctl" -q wait "$dir/rabbit.pid" --timeout 120 >/dev/null 2>&1 || return 1
  export TIDEMARK_TEST_AMQP_URL="amqp://guest:guest@127.0.0.1:$port/%2f"
  export TIDEMARK_TEST_AMQPS_URL="amqps://guest:guest@localhost:$tls_port/%2f"
  export TIDEMARK_TEST_AMQP_CA="$dir/ca.crt" TIDEMARK_TEST_RABBITMQCTL="$dir/rabbitmqctl"
}

# A real EVM node (anvil from npm, auto-mining) for the EVM reader tests, and the npm tools' path
# (anvil for private instances, solcjs) for the tests that compile contracts.
start_anvil() {
  local port dir=$work/anvil bin=$root/.cache/node/node_modules/.bin anvil
  # The native binary itself, so that the PID we stop is the node's.
  anvil=$root/.cache/node/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil
  [ -x "$anvil" ] || anvil=$bin/anvil
  [ -x "$anvil" ] || return 1
  port=$(free_port)
  mkdir -p "$dir"
  "$anvil" --host 127.0.0.1 --port "$port" --silent > "$dir/anvil.log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 1 100); do
    curl -s -X POST -H 'content-type: application/json' \
      --data '{"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]}' \
      "http://127.0.0.1:$port" 2>/dev/null | grep -q result && break
    sleep 0.05
  done
  export TIDEMARK_TEST_ANVIL_URL="http://127.0.0.1:$port" TIDEMARK_TEST_ANVIL_BIN="$anvil" \
    TIDEMARK_TEST_NODE_BIN="$bin"
}

