/* Keeps the library non-empty while its rooms land. */
