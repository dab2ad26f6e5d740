-- The chain-tip table of Tidemark. The service reads and updates rows but never creates the
-- table or inserts rows: run this once per database, then insert one row per chain and network.
--
--   sqlite3 /var/lib/tidemark/tips.db < db/chain_tips.sql
--   sqlite3 /var/lib/tidemark/tips.db \
--     "INSERT INTO chain_tips (chain_id, quorvia_network, height) VALUES (8453, 'mainnet', 0);"
--
-- chain_id: 101 Sui, 900 Solana, 8453 Base, 42161 Arbitrum. created_at and updated_at must be
-- "YYYY-MM-DD HH:MM:SS" (no "T", no fraction, no zone); the defaults below write that form.
CREATE TABLE IF NOT EXISTS chain_tips (
    chain_id        INTEGER NOT NULL,
    quorvia_network TEXT    NOT NULL,
    height          INTEGER NOT NULL DEFAULT 0,
    sui_cursor      TEXT,
    created_at      TEXT    NOT NULL DEFAULT (datetime('now')),
    updated_at      TEXT    NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (chain_id, quorvia_network)
);
