/** The document's schema version this page writes. */
export const SCHEMA_VERSION = 19;
