// placeholder: replaced by the hook engine's implementation
