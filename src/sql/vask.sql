-- The registry's PostgreSQL objects, in schema "vask": file contents stored
-- by the node's uploads, log-in and log-out records, and clients' key pairs.
-- The node creates nothing; load this file once into its database (as the
-- role the node connects as, or a superuser). Rerunning it changes nothing.

-- Trigram similarity, which the file-name search orders by.
CREATE EXTENSION IF NOT EXISTS pg_trgm WITH SCHEMA public;

CREATE SCHEMA IF NOT EXISTS vask;

-- One row per stored file, under the lowercase hex SHA-256 of its content.
CREATE TABLE IF NOT EXISTS vask.files (
    id   text  PRIMARY KEY CHECK (id ~ '^[0-9a-f]{64}$'),
    name text  NOT NULL,
    blob bytea NOT NULL
);

-- One row per recorded event of a client key.
CREATE TABLE IF NOT EXISTS vask.logs (
    id              bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    user_public_key text NOT NULL,
    event_type      text NOT NULL CHECK (event_type IN ('LOGIN', 'LOGOUT')),
    created_at      timestamptz NOT NULL DEFAULT now()
);

-- Clients' key pairs, fetched with a login and a password. `password` holds
-- an argon2id hash string, `private_key` the key sealed under a key derived
-- from the password; neither is ever stored in clear.
CREATE TABLE IF NOT EXISTS vask.users (
    login       text PRIMARY KEY,
    password    text NOT NULL,
    public_key  text NOT NULL,
    private_key text NOT NULL
);

-- Stores a file. A content already stored keeps its first row: the id is
-- its hash, so the content is the same, and a download needs exactly one row.
CREATE OR REPLACE PROCEDURE vask.insert_file(file_id text, file_name text, content bytea)
LANGUAGE sql
AS $$
    INSERT INTO vask.files (id, name, blob) VALUES (file_id, file_name, content)
    ON CONFLICT (id) DO NOTHING;
$$;
