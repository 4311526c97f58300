# Libraries that single areas of the backend need, beyond the common ones.
